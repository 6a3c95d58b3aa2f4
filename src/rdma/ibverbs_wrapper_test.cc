// Copyright the libvarnelo authors.

#include "rdma/ibverbs_wrapper.h"

#include <gtest/gtest.h>

#include "base/dynamic_library.h"
#include "base/log_capture_for_testing.h"
#include "rdma/mock_ibverbs.h"

namespace varnelo {
namespace {

using test_support::LoggedBy;

TEST(IbVerbsTest, LoadsTheRealEntryPointsOfTheVerbsLibrary) {
  std::unique_ptr<IbVerbs> table = IbVerbs::Load();
  ASSERT_NE(table, nullptr) << "libibverbs.so.1 is installed on this machine";
  ASSERT_NE(table->library, nullptr);
  // The table holds the library's own functions, not the header's inline
  // wrappers of the same names.
  EXPECT_EQ(reinterpret_cast<void*>(table->ibv_query_port),
            table->library->GetSymbol("ibv_query_port"));
  EXPECT_EQ(reinterpret_cast<void*>(table->ibv_reg_mr),
            table->library->GetSymbol("ibv_reg_mr"));
  EXPECT_NE(table->ibv_wc_status_str, nullptr);
  EXPECT_STREQ(table->ibv_wc_status_str(IBV_WC_RETRY_EXC_ERR),
               "transport retry counter exceeded");
}

TEST(IbVerbsTest, RefusalsAreLoggedAndReturnNothing) {
  std::unique_ptr<IbVerbs> table;
  std::string logged =
      LoggedBy([&] { table = IbVerbs::Load("libvarnelo-no-such-verbs.so.1"); });
  EXPECT_EQ(table, nullptr);
  EXPECT_NE(logged.find("Failed to load library libvarnelo-no-such-verbs.so.1"),
            std::string::npos)
      << logged;

  // A library without the verbs: the first function in table order is named.
  logged = LoggedBy([&] { table = IbVerbs::Load("libc.so.6"); });
  EXPECT_EQ(table, nullptr);
  EXPECT_NE(logged.find("Failed to resolve function ibv_get_cq_event: "),
            std::string::npos)
      << logged;
}

TEST(IbVerbsTest, InstallingReplacesTheTableBefore) {
  std::unique_ptr<IbVerbs> first = IbVerbs::Load();
  std::unique_ptr<IbVerbs> second = IbVerbs::Load();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  IbVerbs* second_table = second.get();
  IbVerbs::Install(std::move(first));
  IbVerbs::Install(std::move(second));
  EXPECT_EQ(IbVerbs::Get(), second_table);
  // The library stays usable through the second handle.
  EXPECT_STREQ(IbVerbs::Get()->ibv_wc_status_str(IBV_WC_SUCCESS), "success");

  auto simulated = std::make_unique<IbVerbs>();
  FillSimulatedIbVerbs(simulated.get());
  EXPECT_EQ(simulated->library, nullptr);
  EXPECT_EQ(simulated->ibv_get_device_list, nullptr);
  IbVerbs::Install(std::move(simulated));
  EXPECT_STREQ(IbVerbs::Get()->ibv_wc_status_str(IBV_WC_RETRY_EXC_ERR),
               "IBV_WC_RETRY_EXC_ERR");
}

}  // namespace
}  // namespace varnelo
