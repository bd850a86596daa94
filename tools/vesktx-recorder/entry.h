// One history entry of a station (a stream entry of vesk:his:CODE) and its samples in the
// Prometheus text format with a millisecond time stamp per sample, as VictoriaMetrics'
// import takes them. Pure functions: every accepted and refused entry can be checked from
// a table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "resp.h"

namespace recorder {

// The fields of an entry: seq (the station's sequence number, from 1), ms (the cycle's
// wall-clock time, milliseconds since the Unix epoch), rec (the record as the UDP
// datagram's JSON object), err (the error map as a JSON object, "{}" when empty), run
// (16 lowercase hex digits naming the station's spool: a new spool starts again at seq 1
// under a new run) and dropped (how many seqs of this run the station's spool dropped
// unsent, cumulative). Entries of older stations lack run and dropped (run "", dropped 0).
// Views into the texts they were taken from (the stream read's reply).
struct EntryFields {
  std::string_view seq, ms, rec, err;
  std::string_view run = {}, dropped = {};  // absent in an older station's entries
};

// The fields out of a stream entry's field list (name, value, name, value, ...); other
// fields are ignored, a field named twice counts its last value. They point into fields.
EntryFields FieldsFromReply(const resp::Reply& fields);

enum class Refusal { kNone, kBadStation, kBadSeq, kBadMs, kBadRecord, kBadRun };
const char* RefusalName(Refusal r);

struct Converted {
  Refusal refusal = Refusal::kNone;  // kNone: the samples were appended
  int64_t seq = 0;
  int64_t ms = 0;
  std::string_view run;  // "" for an older station's entry
  int64_t dropped = 0;
  size_t samples = 0;
  size_t skippedNames = 0;  // value names or error keys left out (not valid UTF-8)
  bool badErrors = false;   // err is no JSON object of texts: no error samples
};

// Appends the entry's samples to *out: every numeric value of rec (JSON numbers; texts that
// are the plain decimal form of a 32-bit whole number, as the station writes its numbers)
// as vesktx_cycle_value{station,name}; the number of error entries as
// vesktx_cycle_errors{station}; 1 per error key as
// vesktx_cycle_error{station,key}; seq as vesktx_cycle_seq{station}; all
// at ms. Nothing is appended when the entry is refused.
Converted AppendSamples(std::string_view station, const EntryFields& fields, std::string* out);

}  // namespace recorder
