/*
 * Renders the recorder's figures as Prometheus text. MetricsText loads each of the Recorder's
 * atomic counters and takes the per-station copies from Gaps and LossesByStation, appending family
 * after family to one string. A family with labels gets its Head once and then one Line per label
 * set; Metric serves a single unlabelled value. Each counter is loaded on its own, so two figures
 * of one scrape may come from slightly different moments. Nothing here changes the recorder.
 */
#include "recorder_metrics.h"

#include <fmt/format.h>

#include "prom_text.h"

namespace recorder {

using tools::prom::Head;
using tools::prom::Line;
using tools::prom::Metric;

std::string MetricsText(Recorder& rec) {
  // A reference and not a copy, since atomics cannot be copied; each value is loaded where it is
  // printed.
  const RecorderCounters& c = rec.counters;
  std::string out;
  Head(out, "vesktx_recorder_entries_total", "counter",
       "History entries taken from the streams, by what became of them.");
  // The four outcomes of an entry share one family and differ only in the result label. Duplicate
  // and refused entries were only acknowledged; lost ones were trimmed while pending.
  const std::pair<const char*, uint64_t> entries[] = {{"written", c.entriesWritten.load()},
                                                      {"duplicate", c.entriesDuplicate.load()},
                                                      {"refused", c.entriesRefused.load()},
                                                      {"lost", c.entriesLost.load()}};
  for (const auto& [result, n] : entries) {
    Line(out, "vesktx_recorder_entries_total", fmt::format("result=\"{}\"", result), n);
  }
  Metric(out, "vesktx_recorder_samples_total", "counter",
         "Samples written to VictoriaMetrics (confirmed).", c.samples.load());
  Metric(out, "vesktx_recorder_writes_total", "counter", "Requests VictoriaMetrics confirmed.",
         c.writes.load());
  Metric(out, "vesktx_recorder_write_errors_total", "counter",
         "Requests VictoriaMetrics did not confirm (their entries are written again later).",
         c.writeErrors.load());
  Head(out, "vesktx_recorder_seq_gaps_total", "counter",
       "Gaps in a station's seq: entries trimmed from its stream before any recorder read them.");
  // Gaps returns a copy, so this loop reads nothing the recorder changes meanwhile. The code is
  // escaped because a station code is arbitrary text inside a quoted label value.
  for (const auto& [code, n] : rec.Gaps()) {
    Line(out, "vesktx_recorder_seq_gaps_total", "station=\"" + tools::EscapeLabel(code) + "\"", n);
  }
  Metric(out, "vesktx_recorder_missing_entries_total", "counter",
         "Entries missing in all the gaps together.", c.missingEntries.load());
  Head(out, "vesktx_recorder_lost_entries_total", "counter",
       "Entries of a station that were never written, by where they were lost: trimmed "
       "(removed from its stream before any recorder read them), claimed_trimmed (removed "
       "while a consumer held them), refused (not readable as an entry), station (dropped "
       "unsent by the station's own spool). Only stations with a loss.");
  for (const auto& [code, l] : rec.LossesByStation()) {
    // The prefix ends with reason= so each line below only appends the quoted reason, e.g.
    // station="AB",reason="trimmed". Every station in the map gets all four lines, zeros included.
    const std::string station = "station=\"" + tools::EscapeLabel(code) + "\",reason=";
    const std::pair<const char*, uint64_t> reasons[] = {{"trimmed", l.trimmed},
                                                        {"claimed_trimmed", l.claimedTrimmed},
                                                        {"refused", l.refused},
                                                        {"station", l.station}};
    for (const auto& [reason, n] : reasons) {
      Line(out, "vesktx_recorder_lost_entries_total", station + "\"" + reason + "\"", n);
    }
  }
  // Signed gauge of entries read and not yet acknowledged, which includes entries already written
  // that still wait for a Persist.
  Metric(out, "vesktx_recorder_pending_entries", "gauge",
         "Entries read and not yet acknowledged (waiting for VictoriaMetrics' write or its "
         "persist).",
         c.pending.load());
  Metric(out, "vesktx_recorder_persists_total", "counter",
         "Snapshots made so that VictoriaMetrics has what was written on its disk before it is "
         "acknowledged.",
         c.persists.load());
  Metric(out, "vesktx_recorder_stream_read_errors_total", "counter",
         "Reads of one stream that failed (that stream backed off, the others read on).",
         c.streamReadErrors.load());
  Metric(out, "vesktx_recorder_failing_streams", "gauge",
         "Streams whose reads fail, read again after a pause that doubles up to 30 s.",
         c.failingStreams.load());
  Metric(out, "vesktx_recorder_notifications_ignored_total", "counter",
         "Notifications beyond the due reads kept (50,000): their streams are left to the walk.",
         c.notificationsIgnored.load());
  // lagMs is kept in milliseconds and is turned into seconds here, so 2500 reads as 2.5.
  Metric(out, "vesktx_recorder_lag_seconds", "gauge",
         "Age of the oldest entry of the last confirmed write.",
         static_cast<double>(c.lagMs.load()) / 1000.0);
  Metric(out, "vesktx_recorder_streams", "gauge", "History streams found by the last walk.",
         c.streams.load());
  Metric(out, "vesktx_recorder_redis_up", "gauge",
         "1 while the subscription to the stations' notifications is in place.", c.redisUp.load());
  Metric(out, "vesktx_recorder_redis_errors_total", "counter", "Redis commands that failed.",
         c.redisErrors.load());
  Metric(out, "vesktx_recorder_notifications_total", "counter", "Station notifications taken.",
         c.notifications.load());
  Metric(out, "vesktx_recorder_stream_reads_total", "counter", "Stream reads.", c.reads.load());
  Metric(out, "vesktx_recorder_walks_total", "counter", "Walks over the keyspace for streams.",
         c.walks.load());
  Head(out, "vesktx_recorder_skipped_total", "counter",
       "Parts of entries left out, by what: names that are not valid UTF-8, error maps that are "
       "no JSON object.");
  Line(out, "vesktx_recorder_skipped_total", "what=\"invalid_utf8_name\"", c.skippedNames.load());
  Line(out, "vesktx_recorder_skipped_total", "what=\"bad_error_map\"", c.badErrorMaps.load());
  return out;
}

}  // namespace recorder
