// The Modbus answer scan and its layout, with request, layout, formulas and answer from the
// input. Half the inputs get a well-formed frame (right address, function, count and CRC)
// so that the layout decoder runs; the answer is exactly sized on the heap.
#include <fuzzer/FuzzedDataProvider.h>

#include "conf_ini.h"
#include "func_crc16.h"
#include "fuzz/fuzz_support.h"
#include "tx485.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Cfg conf = DefaultCfg();
  if (in.ConsumeBool())
    conf.xzgs[in.ConsumeRandomLengthString(8)] = in.ConsumeRandomLengthString(24);
  Bytes req = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 10));
  const std::string meta = in.ConsumeRandomLengthString(256);
  const bool buildFrame = in.ConsumeBool() && req.size() >= 6;
  Bytes answer;
  if (buildFrame) {
    answer = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 6));  // noise before it
    Bytes frame = {req[0], req[1], static_cast<uint8_t>(2 * req[5])};
    Bytes body = in.ConsumeBytes<uint8_t>(frame[2]);
    body.resize(frame[2]);
    frame.insert(frame.end(), body.begin(), body.end());
    const Crc16 crc = Crc16_A001(frame);
    frame.push_back(crc.lo);
    frame.push_back(crc.hi);
    answer.insert(answer.end(), frame.begin(), frame.end());
  }
  const Bytes rest = in.ConsumeRemainingBytes<uint8_t>();
  answer.insert(answer.end(), rest.begin(), rest.end());
  answer.shrink_to_fit();

  const ModbusScanResult r = ScanModbusAnswer(req, answer, meta, conf);
  if (r.err) fuzz::Check(r.values.empty(), "a failed scan gives no values");
  for (const auto& [name, v] : r.values) {
    fuzz::Check(meta.find(name) != std::string::npos, "every value name comes from the layout");
  }

  // The layout alone over a frame of the answer's bytes: a layout that covers no bytes
  // reports 0, which is what ends the scan; its result does not depend on the frame.
  ModbusValues a, b;
  const size_t used = DecodeModbusLayout(answer, meta, conf, &a);
  if (used == 0) {
    DecodeModbusLayout(ByteView(), meta, conf, &b);
    fuzz::Check(a == b, "a layout covering nothing reads nothing");
  }
  return 0;
}
