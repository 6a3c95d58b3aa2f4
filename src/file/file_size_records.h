// Copyright the libvarnelo authors.
//
// Small conversions of the file layer over caller-owned messages: the
// size record of a Stat, the size of a file read through from an external
// location, and the attributes of the synthetic directories of the
// multi-volume view.
//
//   pbrpc::UpdateFileSizeRequest_FileSizeRecord record;
//   MakeFileSizeRecord(&record, stat);
//   ApplyReadThroughLimit(&stat);
//   SetVirtualRootStat(&root);
//
// Thread-safety: free functions; they take no lock.

#ifndef VARNELO_FILE_FILE_SIZE_RECORDS_H_
#define VARNELO_FILE_FILE_SIZE_RECORDS_H_

#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace varnelo {

// `record` becomes the Stat's size and truncate epoch (each 0 when the
// Stat lacks the part that holds it); both fields are set.
void MakeFileSizeRecord(pbrpc::UpdateFileSizeRequest_FileSizeRecord* record,
                        const pbrpc::Stat& stat);

// With a read-through limit in the system attributes, the size becomes at
// least that limit; otherwise nothing changes.
void ApplyReadThroughLimit(pbrpc::Stat* stat);

// Directories 040777 with one link: the root of the multi-volume view
// (owner "varnelo", group "nobody", file id 1, ctime and mtime now), a
// volume's directory in it (owner "varnelo", group "nobody") and a
// directory of nobody (owner and group "nobody"). Other fields keep
// their values.
void SetVirtualRootStat(pbrpc::Stat* stat);
void SetVirtualDirectoryStat(pbrpc::Stat* stat);
void SetNobodyDirectoryStat(pbrpc::Stat* stat);

}  // namespace varnelo

#endif  // VARNELO_FILE_FILE_SIZE_RECORDS_H_
