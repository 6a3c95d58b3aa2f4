// Copyright the libvarnelo authors.

#include "file/layout_answer_bounds.h"

#include <vector>

#include "cache/common/answer_entry_bounds.h"
#include "file/plain_file_layout.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace varnelo {

namespace {

// The path to a layout, then its segments and their stripes.
std::vector<AnswerFieldLevel> LayoutBounds(std::vector<AnswerFieldLevel> path) {
  path.push_back({.field = pbrpc::FileLayout::kSegmentFieldNumber,
                  .repeated = true,
                  .max_per_entry = kMaxSegmentsPerLayout,
                  .max_total = kMaxSegmentsPerLayout,
                  .name = "layout segments"});
  path.push_back({.field = pbrpc::Segment::kStripeFieldNumber,
                  .repeated = true,
                  .max_per_entry = kMaxStripesPerSegment,
                  .max_total = kMaxStripesPerLayout,
                  .name = "layout stripes"});
  return path;
}

}  // namespace

void BoundOpenAnswerLayout(RpcControl* control) {
  BoundAnswerEntries(
      control,
      LayoutBounds(
          {{.field = pbrpc::openResponse::kFileStorageDescriptorFieldNumber},
           {.field = pbrpc::FileStorageDescriptor::kFileLayoutFieldNumber}}));
}

void BoundSegmentAnswerLayout(RpcControl* control) {
  BoundAnswerEntries(
      control,
      LayoutBounds(
          {{.field =
                pbrpc::GetOrCreateSegmentResponse::kFileLayoutFieldNumber}}));
}

void BoundRenewalAnswerLayouts(RpcControl* control, int64_t capabilities) {
  BoundAnswerEntries(
      control,
      LayoutBounds(
          {{.field = pbrpc::RenewMultipleCredentialsResponse::
                kRenewedCredentialsFieldNumber,
            .repeated = true,
            .max_per_entry = capabilities,
            .max_total = capabilities,
            .name = "renewed credentials",
            .apart = true},
           {.field = pbrpc::RenewedCredentials::kFileLayoutFieldNumber}}));
}

}  // namespace varnelo
