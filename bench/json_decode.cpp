// What decoding one large object of distinct keys costs: the sorted form answers decode into, the
// ordered form the development middleware keeps, and, for comparison on the smaller sizes only,
// the library's own ordered parse, which scans the earlier keys for every key.
//
//   bench_json_decode [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "median.h"

namespace {

using vorna::bench::medianMs;

// {"k0000000":0,"k0000001":0,…} of about `bytes`.
std::string distinctKeys(std::size_t bytes, std::size_t& keys) {
  std::string out = "{";
  char key[16];
  for (keys = 0; out.size() < bytes; ++keys) {
    std::snprintf(key, sizeof key, "k%07zu", keys);
    if (keys > 0) out += ',';
    out += '"';
    out += key;
    out += "\":0";
  }
  return out + "}";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  constexpr std::size_t kLibraryUpTo = 256 << 10;
  std::printf("%10s %8s %12s %12s %14s  (medians of %d rounds)\n", "bytes", "keys", "sorted ms",
              "ordered ms", "library ms", rounds);
  for (std::size_t size : {64 << 10, 256 << 10, 1 << 20, 4 << 20}) {
    std::size_t keys = 0;
    const std::string text = distinctKeys(size, keys);
    double sorted = medianMs(rounds, [&] { (void)vorna::base::parseJson(text); });
    double ordered = medianMs(rounds, [&] { (void)vorna::base::parseOrderedJson(text); });
    std::string library = "-";
    if (size <= kLibraryUpTo) {
      double ms = medianMs(rounds, [&] {
        auto doc = vorna::base::Json::parse(text);
        return doc.size();
      });
      library = std::to_string(ms);
    }
    std::printf("%10zu %8zu %12.3f %12.3f %14s\n", text.size(), keys, sorted, ordered,
                library.c_str());
  }
  return 0;
}
