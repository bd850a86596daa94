// The recorder's CPU per history entry without its I/O: what it does with each entry of a
// stream read once the bytes have arrived.
//
// BM_RecorderSamples: one entry's samples (the record's 52 numbers, the error map and seq)
// appended to a request body, as for the VictoriaMetrics import.
// BM_RecorderRead/N: a read's reply of N entries (the read script's answer: entries, gaps,
// own-pending flag) parsed from its RESP bytes, then each entry's fields taken and its
// samples appended: the whole per-entry work between the socket and the HTTP request.
//
// The record is a three-unit station's with two Modbus reads (fleetsim's), about 1,200
// bytes of JSON, with a one-key error map.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "entry.h"
#include "resp.h"

namespace {

const std::string kRec =
    R"({"TX70":"700000138811940fa0=0311223344556677880011223344556677880011223344556677880011)"
    R"(22334455667788001122334455667788001122334455667788001122","TXR0":"010300000002c40b=01)"
    R"(030400faff389a20","TXR1":"02030000000305f8=020306000b00160021b198","bj21":0,"bj22":1,)"
    R"("bj23":0,"com":"COM3","dl10":17459,"dl21":34935,"dl22":13090,"dl23":30566,"dx21":1,)"
    R"("dx22":0,"dx23":0,"fzdm":"fleet0001","gw10":110,"gw21":88,"gw22":8877,"gw23":7766,)"
    R"("gy10":8877,"gy21":7766,"gy22":6655,"gy23":5544,"hw11":5544,"hw12":4433,"hw13":6655,)"
    R"("hw21":4433,"hw22":3322,"hw23":2211,"hy10":3322,"hy21":2211,"hy22":1100,"hy23":88,)"
    R"("jzs":3,"kg10":0,"kg21":1,"kg22":1,"kg23":1,"ll10":26197,"ll21":4352,"ll22":21828,)"
    R"("ll23":136,"now":"2026-12-16 07:27:54","p1":11,"p2":22,"p3":33,"p_supply":8877,)"
    R"("pl10":0,"pl21":5000,"pl22":4500,"pl23":4000,"qdtm":"1970-01-01 00:00:00","sw":2211,)"
    R"("t1":25,"t2":-200})";
const std::string kErr = R"({"tx70":"响应报文不完整:03040010000131ed="})";

// An entry's field texts (EntryFields points into them).
struct EntryTexts {
  std::string seq, ms;
  recorder::EntryFields Fields() const { return {seq, ms, kRec, kErr}; }
};
EntryTexts Texts(int seq) {
  return {std::to_string(seq), std::to_string(1797406074139LL + 5000LL * seq)};
}

void BM_RecorderSamples(benchmark::State& state) {
  const EntryTexts texts = Texts(1);
  const recorder::EntryFields f = texts.Fields();
  std::string body;
  size_t samples = 0;
  for (auto _ : state) {
    body.clear();
    samples += recorder::AppendSamples("fleet0001", f, &body).samples;
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["samples_per_entry"] =
      static_cast<double>(samples) / static_cast<double>(state.iterations());
  state.counters["body_bytes_per_entry"] = static_cast<double>(body.size());
}
BENCHMARK(BM_RecorderSamples);

// Bulk string, array header: the RESP pieces of a reply (appended piece by piece: GCC 12
// takes "$" + std::to_string(n) for an overlapping copy, a false -Wrestrict warning).
void Bulk(std::string* out, const std::string& s) {
  out->append("$").append(std::to_string(s.size())).append("\r\n").append(s).append("\r\n");
}
void Array(std::string* out, size_t n) {
  out->append("*").append(std::to_string(n)).append("\r\n");
}

// The read script's reply: {entries, gaps, 0}.
std::string ReadReply(int n) {
  std::string r;
  Array(&r, 3);
  Array(&r, static_cast<size_t>(n));
  for (int i = 1; i <= n; ++i) {
    const EntryTexts texts = Texts(i);
    const recorder::EntryFields f = texts.Fields();
    Array(&r, 2);
    Bulk(&r, std::to_string(1797406074139LL + i) + "-0");
    Array(&r, 8);
    const std::pair<const char*, std::string_view> fields[] = {
        {"seq", f.seq}, {"ms", f.ms}, {"rec", f.rec}, {"err", f.err}};
    for (const auto& [name, value] : fields) {
      Bulk(&r, name);
      Bulk(&r, std::string(value));
    }
  }
  Array(&r, 0);
  r += ":0\r\n";
  return r;
}

void BM_RecorderRead(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string bytes = ReadReply(n);
  std::string body;
  for (auto _ : state) {
    resp::Reader reader;
    reader.Feed(bytes);
    resp::Reply reply;
    std::string err;
    if (reader.Next(&reply, &err) != resp::Reader::Status::kReply) {
      state.SkipWithError("reply not parsed");
      break;
    }
    body.clear();
    for (const resp::Reply& entry : reply.elements[0].elements) {
      recorder::AppendSamples("fleet0001", recorder::FieldsFromReply(entry.elements[1]), &body);
    }
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RecorderRead)->Arg(1)->Arg(10)->Arg(500);

}  // namespace
