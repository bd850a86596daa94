// Bounded host-name lookups with a stand-in resolver (never the machine's DNS).
#include "host_lookup.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/stand_in_resolver.h"

namespace {

using namespace std::chrono_literals;
using platform::SocketKind;

TEST(LookupHost, AnswerErrorAndAbandonedLookup) {
  testsupport::StandInResolver resolver;
  resolver.Map("station.example", "192.0.2.7");
  HostLookup ok = LookupHost("station.example", "9000", SocketKind::kDatagram, 5s);
  EXPECT_FALSE(ok.timedOut);
  ASSERT_EQ(ok.result.endpoints.size(), 1u);
  EXPECT_EQ(ok.result.endpoints[0].address.to_string(), "192.0.2.7");
  EXPECT_EQ(ok.result.endpoints[0].port, 9000);

  HostLookup bad = LookupHost("nowhere.example", "9000", SocketKind::kDatagram, 5s);
  EXPECT_FALSE(bad.timedOut);
  EXPECT_EQ(bad.result.error, "no such host (stand-in)");

  // A resolver that does not answer: the caller goes on without it.
  resolver.Hold();
  HostLookup late = LookupHost("station.example", "9000", SocketKind::kDatagram, 100ms);
  EXPECT_TRUE(late.timedOut);
  EXPECT_TRUE(late.result.endpoints.empty());
  EXPECT_EQ(resolver.Calls("station.example"), 2);  // it started and is still held
  resolver.Release();
}

// Abandoned lookups that never return cost a thread each, but only up to the cap: beyond
// it a lookup times out at once without starting another.
TEST(LookupHost, StuckResolverCostsAtMostTheCapInThreads) {
  testsupport::StandInResolver resolver;
  for (int i = 0; i < 500 && LookupsInFlight() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(LookupsInFlight(), 0);  // the earlier tests' lookups have all returned
  resolver.Hold();
  for (int i = 0; i < kMaxLookupsInFlight; ++i) {
    EXPECT_TRUE(LookupHost("stuck.example", "1", SocketKind::kStream, 20ms).timedOut);
  }
  // A worker may not have reached the resolver yet when its 20 ms are up (a loaded
  // machine): the count is what it reaches, not what it is at that instant.
  for (int i = 0; i < 500 && resolver.Calls("stuck.example") < kMaxLookupsInFlight; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(resolver.Calls("stuck.example"), kMaxLookupsInFlight);
  EXPECT_TRUE(LookupHost("stuck.example", "1", SocketKind::kStream, 5s).timedOut);
  EXPECT_EQ(resolver.Calls("stuck.example"), kMaxLookupsInFlight);  // none started

  resolver.Map("stuck.example", "127.0.0.1");
  resolver.Release();  // the stuck ones return; their answers are thrown away
  HostLookup again;
  for (int i = 0;
       i < 100 && (again = LookupHost("stuck.example", "1", SocketKind::kStream, 5s)).timedOut;
       ++i) {
    std::this_thread::sleep_for(10ms);  // until the released workers have left the count
  }
  EXPECT_FALSE(again.timedOut);
  EXPECT_EQ(again.result.endpoints.size(), 1u);
}

}  // namespace
