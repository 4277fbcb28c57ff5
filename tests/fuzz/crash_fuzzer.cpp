// A fuzzer built to crash, on its seed "crash": the check that a crashing
// fuzzer fails tools/fuzz.sh (tools/fuzz.sh 5 fuzz-crash exits with 1).
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 5 && std::memcmp(data, "crash", 5) == 0) __builtin_trap();
  return 0;
}
