// Subnet record decoder, export policies (type 3): refusal or byte-exact round trip.

#include "fuzz/subnet_record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  qel::subnet::fuzzing::fuzz_subnet_record(3, data, size);
  return 0;
}
