// What unpacking a plan archive costs against the system's tar: an archive at both limits (64
// files, 4 MiB of incompressible data) unpacked by extractTarGz and by `tar xzf`, medians; and
// what reusing the cached tree costs instead: its manifest read and the tree checked against it
// (every file read and hashed), as placeTree does before a reuse.
//
//   bench_archive_unpack [rounds]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "median.h"
#include "plan/archive.h"
#include "plan/manifest.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using vorna::bench::Clock;
using vorna::bench::median;

bool run(const std::vector<std::string>& args, const std::string& dir) {
  vorna::platform::ProcessSpec spec;
  spec.program = args[0];
  spec.args.assign(args.begin() + 1, args.end());
  spec.dir = dir;
  auto r = vorna::platform::runProcess(vorna::base::Context::background(), spec);
  if (!r.success())
    std::fprintf(stderr, "%s: %s%s\n", args[0].c_str(), r.startError.c_str(), r.output.c_str());
  return r.success();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  std::random_device rd;
  const fs::path base = fs::temp_directory_path() / ("vorna-bench-" + std::to_string(rd()));
  const fs::path src = base / "src";
  fs::create_directories(src / "sub");
  // 64 files of 65536 random bytes: 4194304 bytes, which gzip cannot shrink.
  std::mt19937_64 rng(42);
  std::string chunk(65536, '\0');
  for (int i = 0; i < vorna::plan::kMaxArchiveFiles; ++i) {
    for (std::size_t j = 0; j < chunk.size(); j += 8) {
      auto v = rng();
      std::copy_n(reinterpret_cast<const char*>(&v), 8, chunk.data() + j);
    }
    std::ofstream((i % 2 ? src / "sub" : src) / ("f" + std::to_string(i)), std::ios::binary)
        << chunk;
  }
  const std::string archivePath = vorna::platform::utf8Path(base / "plan.tar.gz");
  if (!run({"tar", "czf", archivePath, "-C", vorna::platform::utf8Path(src), "."}, "")) return 1;
  auto archive = vorna::platform::readFile(archivePath, 16 << 20);
  if (!archive) return 1;

  int n = 0;
  auto fresh = [&] {
    fs::path d = base / ("out" + std::to_string(n++));
    fs::create_directory(d);
    return vorna::platform::utf8Path(d);
  };
  bool ok = true;
  auto timed = [](auto&& f) {
    auto start = Clock::now();
    f();
    return vorna::bench::msSince(start);
  };
  std::vector<double> oursMs, tarMs;
  // Turn about, so that neither side profits from what the other left in the caches.
  for (int i = 0; i < rounds; ++i) {
    auto ours = [&] {
      oursMs.push_back(timed([&] {
        if (auto err = vorna::plan::extractTarGz(*archive, fresh())) {
          std::fprintf(stderr, "%s\n", err->message().c_str());
          ok = false;
        }
      }));
    };
    auto tar = [&] {
      tarMs.push_back(timed([&] { ok = run({"tar", "xzf", archivePath}, fresh()) && ok; }));
    };
    if (i % 2) {
      ours();
      tar();
    } else {
      tar();
      ours();
    }
  }
  // The re-check of a cached tree: the last tree unpacked, against the manifest written for it.
  std::vector<double> recheckMs;
  const std::string cached = vorna::platform::utf8Path(base / ("out" + std::to_string(n - 1)));
  auto described = vorna::plan::describeTree(cached);
  if (!described) {
    std::fprintf(stderr, "%s\n", described.error().message().c_str());
    return 1;
  }
  described->archiveSha256 = vorna::platform::sha256Hex(*archive).value_or("");
  const std::string manifest = vorna::plan::encodeManifest(*described);
  for (int i = 0; i < rounds; ++i) {
    recheckMs.push_back(timed([&] {
      auto want = vorna::plan::parseManifest(manifest);
      auto got = vorna::plan::describeTree(cached);
      auto diff = want && got ? vorna::plan::treeDifference(*want, *got)
                              : std::optional<std::string>("not read");
      if (diff) {
        std::fprintf(stderr, "re-check: %s\n", diff->c_str());
        ok = false;
      }
    }));
  }
  const double ours = median(oursMs), tar = median(tarMs), recheck = median(recheckMs);
  std::error_code ec;
  fs::remove_all(base, ec);
  if (!ok) return 1;
  std::printf("archive of %zu bytes (64 files, 4194304 bytes), %d rounds, medians:\n",
              archive->size(), rounds);
  std::printf("  extractTarGz   %8.3f ms\n", ours);
  std::printf("  tar xzf        %8.3f ms\n", tar);
  std::printf("  ratio          %8.2f\n", ours / tar);
  std::printf("  re-check       %8.3f ms  (a cached tree against its manifest of %zu bytes)\n",
              recheck, manifest.size());
  return 0;
}
