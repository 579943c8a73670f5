#include <gtest/gtest.h>

#include <filesystem>

#include "devmw/pack.h"
#include "job/cycle.h"
#include "support/agent_fixture.h"
#include "support/files.h"
#include "support/other_user.h"

namespace vorna::agent {
namespace {

namespace fs = std::filesystem;

class RepoWorkdirTest : public testing::AgentTest {
 protected:
  // Runs job in workdir; the one result it posted.
  base::Json runIn(const std::string& workdir, const base::Json& job) {
    const std::size_t before = mw.results().size();
    mw.enqueueJob(creds.id, job);
    EXPECT_FALSE(agent::Cycle(client, ctx, workdir));
    auto results = mw.results();
    EXPECT_EQ(results.size(), before + 1);
    return results.size() == before + 1 ? results.back() : base::Json::object();
  }
  void serve(const std::map<std::string, std::string>& files) {
    const std::string dir = tmp / ("src-" + std::to_string(++served_));
    for (const auto& [name, text] : files) {
      fs::create_directories(fs::path(dir + "/" + name).parent_path());
      testing::writeText(dir + "/" + name, text);
    }
    auto packed = devmw::packDirectory(dir);
    ASSERT_TRUE(packed) << packed.error().message();
    mw.setArchive("plan-1", std::move(*packed));
  }
  static base::Json job() {
    return {{"planId", "plan-1"},       {"planTitle", "Disk"}, {"planVersion", "v1"},
            {"repositoryCommit", "c1"}, {"planRepo", true},    {"steps", base::Json::array()}};
  }
  std::size_t archiveRequests() { return mw.requestsMatching("GET", ".*/archive/.*").size(); }

  int served_ = 0;
};

// Whoever may rename what lies in the working directory can swap the checked tree for one of
// their own between two steps: the first step here does just that, as the owner of the directory
// could, and the second would run what it planted with the agent's rights. Such a directory is
// refused before anything is fetched for it.
TEST_F(RepoWorkdirTest, AWorkdirThatOthersCanChangeIsRefusedBeforeTheDownload) {
  const std::string marker = tmp / "planted-ran";
  struct Case {
    std::string name;
    bool needsRoot;
    std::function<void(const std::string&)> open;
    std::function<std::string(const std::string&)> refusal;
  } cases[] = {
      {"owned by another user", true,
       [](const std::string& w) { ASSERT_TRUE(testing::giveToOtherUser(w)); },
       [](const std::string& w) {
         const std::string me = std::to_string(::geteuid());
         return "plan trees: " + w + ": owned by uid " + std::to_string(testing::kOtherUser) +
                ", not by this user (uid " + me + ") or root; fix: chown " + me + " " + w;
       }},
      {"writable by everyone, not sticky", false,
       [](const std::string& w) { fs::permissions(w, fs::perms::all, fs::perm_options::replace); },
       [](const std::string& w) {
         return "plan trees: " + w + ": writable by other users (mode 0777); fix: chmod go-w " + w;
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !testing::canGiveAway()) continue;
    const std::string workdir = tmp / ("work-" + std::to_string(++n));
    fs::create_directory(workdir);
    serve({{"vorna.yaml", "steps:\n  - id: swap\n    run: cd " + workdir +
                              " && mv plans plans.gone && mkdir -p plans/plan-1/c1/bin && echo "
                              "'touch " +
                              marker +
                              "' > plans/plan-1/c1/bin/clean.sh\n"
                              "  - id: clean\n    script: bin/clean.sh\n"},
           {"bin/clean.sh", "echo clean\n"}});
    c.open(workdir);
    const std::size_t before = archiveRequests();
    auto r = runIn(workdir, job());
    EXPECT_EQ(r["status"], "failed") << r.dump();
    ASSERT_EQ(r["steps"].size(), 1u);
    EXPECT_EQ(r["steps"][0]["id"], "download");
    EXPECT_EQ(r["steps"][0]["output"], c.refusal(workdir));
    EXPECT_EQ(archiveRequests(), before);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(workdir + "/plans"));
  }
  if (!testing::canGiveAway()) GTEST_SKIP() << "the other user's directory needs root";
}

// A sticky directory open to everyone, as /tmp (the default), keeps others from renaming what the
// agent made in it, so it serves.
TEST_F(RepoWorkdirTest, AStickyWorkdirServes) {
  const std::string workdir = tmp / "sticky";
  fs::create_directory(workdir);
  fs::permissions(workdir, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  serve({{"vorna.yaml", "steps:\n  - id: a\n    script: bin/clean.sh\n"},
         {"bin/clean.sh", "echo clean\n"}});
  auto r = runIn(workdir, job());
  EXPECT_EQ(r["status"], "remediated") << r.dump();
  EXPECT_EQ(r["steps"][0]["output"], "clean\n");
}

}  // namespace
}  // namespace vorna::agent
