// Driver throughput: 100,000 documents of a realistic shape iterated from the
// stand-in server through quarnlink::Iter::Next into bson::D, and the
// decoding of the same documents alone, so the share of the iteration's time
// spent decoding can be read off: "decode_share" of the wall time (the
// in-process stand-in's own work included) and "client_decode_share" of the
// CPU time of the iterating thread. Last, the check that every reply passes
// before it is read in place, on a reply carrying a batch of 100 documents.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <random>

#include "common/bson/codec.h"
#include "common/bson/view.h"
#include "quarnlink/quarnlink.h"
#include "testing/quarnd/server.h"

namespace {

namespace bson = qtools::bson;
namespace quarnd = qtools::testing;
using bson::D;
using bson::Value;

constexpr int kDocuments = 100000;

// An account document: about fifteen fields with a nested address, a list
// of tags and a short list of order documents.
D account(std::mt19937& rng, int i) {
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  bson::ObjectId id;
  for (auto& b : id.Bytes) b = static_cast<uint8_t>(rng());
  bson::Array tags;
  for (int k = pick(4); k > 0; --k) tags.push_back(Value("tag" + std::to_string(pick(50))));
  bson::Array orders;
  for (int k = pick(3); k > 0; --k) {
    orders.push_back(Value(D{{"orderId", Value(int64_t{i} * 10 + k)},
                             {"total", Value(pick(10000) / 100.0)},
                             {"placed", Value(bson::DateTime{1500000000000 + int64_t{i} * 1000})}}));
  }
  return D{{"_id", Value(id)},
           {"name", Value("Account holder " + std::to_string(i))},
           {"email", Value("user" + std::to_string(i) + "@example.org")},
           {"age", Value(int32_t{18 + pick(70)})},
           {"balance", Value(pick(1000000) / 100.0)},
           {"active", Value(pick(5) != 0)},
           {"created", Value(bson::DateTime{1400000000000 + int64_t{i} * 60000})},
           {"address", Value(D{{"street", Value(std::to_string(pick(999)) + " Long Road")},
                               {"city", Value("City " + std::to_string(pick(200)))},
                               {"zip", Value(std::to_string(10000 + pick(89999)))},
                               {"loc", Value(bson::Array{Value(pick(360) - 180.0), Value(pick(180) - 90.0)})}})},
           {"tags", Value(std::move(tags))},
           {"orders", Value(std::move(orders))},
           {"visits", Value(int64_t{pick(100000)})},
           {"note", pick(3) == 0 ? Value() : Value("a short free-text note about this account")}};
}

std::vector<D> accounts(int count = kDocuments) {
  std::mt19937 rng(42);
  std::vector<D> docs;
  docs.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) docs.push_back(account(rng, i));
  return docs;
}

// The time to decode every document once, in seconds: the decoding work
// that an iteration over the same documents cannot avoid.
double decodeSeconds(const std::vector<std::string>& encoded) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& bytes : encoded) {
    auto doc = bson::Unmarshal(bytes);
    benchmark::DoNotOptimize(doc);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_IterateDocuments(benchmark::State& state) {
  quarnd::Options options;
  const auto docs = accounts();
  std::vector<std::string> encoded;
  for (const auto& d : docs) {
    encoded.push_back(bson::Marshal(d));
    options.Data.AddDocument("bench", "accounts", d);
  }
  quarnd::QuarndServer server(std::move(options));
  if (auto st = server.Start(); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  quarnlink::DialInfo info;
  info.Addrs = {server.Address()};
  info.Timeout = std::chrono::seconds(5);
  auto session = quarnlink::DialWithInfo(info);
  if (!session.ok()) {
    state.SkipWithError(session.error().Message().c_str());
    return;
  }
  auto coll = session->DB("bench").C("accounts");

  int64_t total = 0;
  double iterateSeconds = 0;
  double clientCpuSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    auto iter = coll.Pipe({}).AllowDiskUse().Iter();
    int64_t n = 0;
    for (D doc; iter.Next(&doc);) ++n;
    iterateSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    clientCpuSeconds += threadCpuSeconds() - cpuStart;
    if (!iter.Err().ok() || n != kDocuments) {
      state.SkipWithError("the iteration did not deliver every document");
      return;
    }
    total += n;
  }
  state.SetItemsProcessed(total);
  const double runs = static_cast<double>(state.iterations());
  const double decode = decodeSeconds(encoded);
  state.counters["decode_share"] = decode / (iterateSeconds / runs);
  state.counters["client_decode_share"] = decode / (clientCpuSeconds / runs);
}
BENCHMARK(BM_IterateDocuments)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeDocuments(benchmark::State& state) {
  std::vector<std::string> encoded;
  for (const auto& d : accounts()) encoded.push_back(bson::Marshal(d));
  int64_t total = 0;
  for (auto _ : state) {
    for (const auto& bytes : encoded) {
      auto doc = bson::Unmarshal(bytes);
      benchmark::DoNotOptimize(doc);
    }
    total += static_cast<int64_t>(encoded.size());
  }
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_DecodeDocuments)->Unit(benchmark::kMillisecond);

// A cursor reply as the server sends it: a first batch of 100 accounts.
std::string cursorReply() {
  bson::Array batch;
  for (auto& d : accounts(100)) batch.push_back(Value(std::move(d)));
  return bson::Marshal(D{{"cursor", Value(D{{"firstBatch", Value(std::move(batch))},
                                            {"id", Value(int64_t{1234567890123})},
                                            {"ns", Value("bench.accounts")}})},
                         {"ok", Value(1.0)}});
}

// The check a reply passes before it is read in place (bson::View).
void BM_CheckReply(benchmark::State& state) {
  const std::string reply = cursorReply();
  for (auto _ : state) {
    auto view = bson::View(reply);
    if (!view.ok()) {
      state.SkipWithError(view.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(view);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply.size()));
}
BENCHMARK(BM_CheckReply)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
