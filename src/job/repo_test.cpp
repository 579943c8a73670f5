#include "job/repo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "devmw/pack.h"
#include "job/cycle.h"
#include "plan/store.h"
#include "platform/crypto.h"
#include "support/agent_fixture.h"
#include "support/files.h"
#include "support/skip.h"

namespace vorna::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A workflow that captures a number, branches on it and runs a script from the tree.
constexpr std::string_view kWorkflow = R"(version: 2
name: disk
steps:
  - id: measure
    run: echo 42
    capture: {name: USED, as: int}
    branches:
      - when: ${USED} > 40
        goto: clean
    next: abort
  - id: clean
    script: bin/clean.sh
    capture: {name: LEFT, as: float}
  - id: hosts
    run: printf 'a\nb\n'
    capture: {name: HOSTS, as: list}
  - id: each
    for_each: H in ${HOSTS}
    run: echo ${H}
)";

class RepoJobTest : public testing::AgentTest {
 protected:
  // Serves the tree under src/<plan> as the plan's archive.
  void serve(const std::string& plan, const std::map<std::string, std::string>& files) {
    const std::string dir = tmp / ("src-" + plan + "-" + std::to_string(++served_));
    for (const auto& [name, text] : files) {
      fs::create_directories(fs::path(dir + "/" + name).parent_path());
      testing::writeText(dir + "/" + name, text);
    }
    auto packed = devmw::packDirectory(dir);
    ASSERT_TRUE(packed) << packed.error().message();
    served = *packed;
    mw.setArchive(plan, std::move(*packed));
  }
  // The SHA-256 of the archive served last.
  std::string servedDigest() { return platform::sha256Hex(served).value_or(""); }
  base::Json job(std::string plan = "plan-1", std::string commit = "c0ffee1",
                 base::Json extra = base::Json::object()) {
    base::Json j = {{"planId", plan},
                    {"planTitle", "Disk"},
                    {"planVersion", "v1"},
                    {"repositoryCommit", commit},
                    {"planRepo", true},
                    // A plain job would run these; a repository job never does.
                    {"steps", {"touch " + (tmp / "plain-ran")}}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
  }
  std::string tree(const std::string& plan, const std::string& commit) {
    return tmp / ("plans/" + plan + "/" + commit);
  }
  std::size_t archiveRequests() { return mw.requestsMatching("GET", ".*/archive/.*").size(); }

  int served_ = 0;
  std::string served;  // the archive served last
};

TEST_F(RepoJobTest, WorkflowRunsWithTypedEvidence) {
  VORNA_SKIP_ON_WINDOWS("workflow steps run through sh");
  serve("plan-1", {{"vorna.yaml", std::string(kWorkflow)}, {"bin/clean.sh", "echo 1.5e-5\n"}});
  auto r = runJob(job());
  EXPECT_EQ(r["status"], "remediated");
  auto steps = r["steps"];
  ASSERT_EQ(steps.size(), 5u) << steps.dump();
  EXPECT_EQ(steps[0]["id"], "measure");
  EXPECT_EQ(steps[1]["id"], "clean");
  EXPECT_EQ(steps[1]["output"], "1.5e-5\n");
  EXPECT_EQ(steps[3]["iteration"], 0);
  EXPECT_EQ(steps[4]["iteration"], 1);
  EXPECT_EQ(steps[4]["output"], "b\n");
  EXPECT_FALSE(steps[0].contains("timedOut"));
  EXPECT_FALSE(steps[0].contains("iteration"));
  // Captured names carry their type; the loop's item only its text.
  EXPECT_EQ(r["evidence"],
            base::Json::parse(R"({"H":"b","HOSTS":["a","b"],"LEFT":1.5e-05,"USED":42})"));
  EXPECT_FALSE(fs::exists(tmp / "plain-ran"));
  EXPECT_TRUE(fs::exists(tree("plan-1", "c0ffee1") + "/bin/clean.sh"));
  const std::string log = logText();
  EXPECT_NE(
      log.find("Job: Disk (" + r["executionId"].get<std::string>() + ") repo plan-1@c0ffee1\n"),
      std::string::npos);
  EXPECT_NE(log.find("  measure: exit=0, "), std::string::npos);
  EXPECT_NE(log.find("  status: remediated\n"), std::string::npos);

  // Diagnose-only: the same workflow completes as not applicable.
  EXPECT_EQ(runJob(job("plan-1", "c0ffee1", {{"kind", "diagnostic"}}))["status"], "not_applicable");
}

TEST_F(RepoJobTest, TreesAreCachedPerCommitAndRebuiltWithoutTheirWorkflow) {
  VORNA_SKIP_ON_WINDOWS("workflow steps run through sh");
  // The field signature: a job names a digest only where this test gives it one.
  mw.setEnvelopes(false);
  serve("plan-1", {{"vorna.yaml", "steps:\n  - id: a\n    run: echo first\n"}});
  EXPECT_EQ(runJob(job())["steps"][0]["output"], "first\n");
  EXPECT_FALSE(runJob(job()).contains("evidence"));

  // The archive changes; the cached tree of the commit is still used, though downloaded again.
  serve("plan-1", {{"vorna.yaml", "steps:\n  - id: a\n    run: echo second\n"}});
  EXPECT_EQ(runJob(job())["steps"][0]["output"], "first\n");
  EXPECT_EQ(archiveRequests(), 3u);
  // A new commit unpacks beside the old one.
  EXPECT_EQ(runJob(job("plan-1", "c0ffee2"))["steps"][0]["output"], "second\n");
  EXPECT_TRUE(fs::exists(tree("plan-1", "c0ffee1") + "/vorna.yaml"));

  // A tree left without its workflow is removed whole and unpacked afresh.
  fs::remove(tree("plan-1", "c0ffee1") + "/vorna.yaml");
  testing::writeText(tree("plan-1", "c0ffee1") + "/stray", "x");
  EXPECT_EQ(runJob(job())["steps"][0]["output"], "second\n");
  EXPECT_FALSE(fs::exists(tree("plan-1", "c0ffee1") + "/stray"));
  // Trees are readable by everyone; the directory holding them is the agent's alone.
  EXPECT_EQ(testing::fileMode(tree("plan-1", "c0ffee1")), 0755u);
  EXPECT_EQ(testing::fileMode(tree("plan-1", "c0ffee1") + "/vorna.yaml"), 0644u);
  EXPECT_EQ(testing::fileMode(tmp / "plans"), 0700u);
}

// Every failure before the workflow runs is one "failed" result naming the stage.
TEST_F(RepoJobTest, FailuresBeforeTheWorkflowRuns) {
  VORNA_SKIP_ON_WINDOWS("paths and trees are written with \"/\" here");
  struct Case {
    std::string name;
    std::function<void()> setup;
    base::Json job;
    std::string category, message;  // message: the whole output, or its start when it ends "…"
  } cases[] = {
      {"404", [] {}, job("plan-none"), "download", "archive plan-none@c0ffee1: status 404"},
      {"not gzip", [&] { mw.setArchive("plan-1", "not an archive"); }, job(), "download",
       "archive: …"},
      {"wrapped in a folder",
       [&] {
         serve("plan-1", {{"repo/vorna.yaml", "steps:\n  - id: a\n    run: true\n"}});
       },
       job(), "parse", "missing vorna.yaml"},
      {"invalid workflow",
       [&] {
         serve("plan-1", {{"vorna.yaml", "version: 4\nsteps: []\n"}});
       },
       job("plan-1", "c2"), "parse", "unsupported workflow version 4"},
      {"script not in the tree",
       [&] {
         serve("plan-1",
               {{"vorna.yaml", "steps:\n  - id: a\n    script: ./fix.sh\n"}, {"fix.sh", "true\n"}});
       },
       job("plan-1", "c3"), "parse", "step 'a' script './fix.sh' not in repo"},
      {"plan id climbs", [] {}, job("..", "c4"), "download", "archive \"..\"@\"c4\": …"},
      {"commit with a separator", [] {}, job("plan-1", "a/b"), "download",
       "archive \"plan-1\"@\"a/b\": …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto r = runJob(c.job);
    EXPECT_EQ(r["status"], "failed");
    ASSERT_EQ(r["steps"].size(), 1u);
    EXPECT_EQ(r["steps"][0]["id"], c.category);
    EXPECT_EQ(r["steps"][0]["exitCode"], 1);
    EXPECT_EQ(r["steps"][0]["durationMs"], 0);
    const std::string out = r["steps"][0]["output"];
    if (c.message.ends_with("…")) {
      EXPECT_TRUE(out.starts_with(c.message.substr(0, c.message.size() - 3))) << out;
    } else {
      EXPECT_EQ(out, c.message);
    }
    EXPECT_NE(logText().find("  " + c.category + ": failed: " + out), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(tmp / "plain-ran"));
  // A failed unpack leaves no tree that a later job could take for a cached one.
  EXPECT_FALSE(fs::exists(tree("plan-1", "c0ffee1") + "/vorna.yaml"));
  for (const auto& e : fs::directory_iterator(tmp / "plans/plan-1")) {
    EXPECT_EQ(e.path().filename().string().find(".unpack-"), std::string::npos) << e.path();
  }
}

// Anyone who can write the plans directory could plant a workflow there for the agent to run.
TEST_F(RepoJobTest, PlansDirectoryMustBeTheAgentsOwn) {
  VORNA_SKIP_ON_WINDOWS("POSIX modes and symbolic links");
  const std::string planted = tree("plan-1", "c0ffee1");
  fs::create_directories(planted);
  testing::writeText(planted + "/vorna.yaml",
                     "steps:\n  - id: a\n    run: touch " + (tmp / "planted-ran") + "\n");
  fs::permissions(tmp / "plans", fs::perms::all);
  serve("plan-1", {{"vorna.yaml", "steps:\n  - id: a\n    run: true\n"}});
  auto r = runJob(job());
  EXPECT_EQ(r["steps"][0]["id"], "download");
  EXPECT_NE(r["steps"][0]["output"].get<std::string>().find("plan trees: "), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp / "planted-ran"));

  fs::remove_all(tmp / "plans");
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "plans");
  EXPECT_EQ(runJob(job())["steps"][0]["id"], "download");
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

// So could anyone who can write a plan's directory or one of its trees: each level must be the
// agent's, and a level that is not refuses the job before anything runs or is unpacked.
TEST_F(RepoJobTest, EveryLevelOfAPlanTreeMustBeTheAgentsOwn) {
  VORNA_SKIP_ON_WINDOWS("POSIX modes");
  serve("plan-1",
        {{"vorna.yaml", "steps:\n  - id: a\n    run: touch " + (tmp / "served-ran") + "\n"}});
  const std::string planted = tree("plan-1", "c0ffee1");
  for (const std::string& open :
       {tmp / "plans/plan-1", planted, tmp / "plan-manifests", tmp / "plan-manifests/plan-1"}) {
    SCOPED_TRACE(open);
    fs::remove_all(tmp / "plans");
    fs::remove_all(tmp / "plan-manifests");
    fs::create_directories(planted);
    fs::create_directories(tmp / "plan-manifests/plan-1");
    for (const std::string& level : {tmp / "plans", tmp / "plan-manifests"}) {
      fs::permissions(level, fs::perms::owner_all, fs::perm_options::replace);
    }
    testing::writeText(planted + "/vorna.yaml",
                       "steps:\n  - id: a\n    run: touch " + (tmp / "planted-ran") + "\n");
    fs::permissions(open, fs::perms::all);
    auto r = runJob(job());
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["steps"][0]["id"], "download");
    EXPECT_EQ(
        r["steps"][0]["output"],
        "plan trees: " + open + ": writable by other users (mode 0777); fix: chmod go-w " + open);
    EXPECT_FALSE(fs::exists(tmp / "planted-ran"));
    EXPECT_FALSE(fs::exists(tmp / "served-ran"));
  }
}

// A job without a commit has no identity to cache its tree under: it gets a tree of its own
// beside the plan directories, which goes when the job does, and never touches the commit trees.
TEST_F(RepoJobTest, ACommitlessJobLeavesTheCommitTreesAloneAndKeepsNothing) {
  VORNA_SKIP_ON_WINDOWS("workflow steps run through sh");
  // The field signature: a job names a digest only where this test gives it one.
  mw.setEnvelopes(false);
  serve("plan-1", {{"vorna.yaml", "steps:\n  - id: a\n    run: echo cached\n"}});
  EXPECT_EQ(runJob(job("plan-1", "c1"))["steps"][0]["output"], "cached\n");
  // This archive would plant a commit tree if it were unpacked into plans/plan-1.
  const std::string evil = "steps:\n  - id: a\n    run: echo planted\n";
  serve("plan-1", {{"vorna.yaml", "steps:\n  - id: a\n    run: echo uncommitted\n"},
                   {"c1/vorna.yaml", evil},
                   {"c2/vorna.yaml", evil}});
  // Without a commit there is nothing to sign: such a job comes unsigned and without a version.
  base::Json commitless = job("plan-1", "", {{"signature", ""}});
  commitless.erase("planVersion");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(runJob(commitless)["steps"][0]["output"], "uncommitted\n");
  }
  EXPECT_EQ(testing::readText(tree("plan-1", "c1") + "/vorna.yaml"),
            "steps:\n  - id: a\n    run: echo cached\n");
  EXPECT_FALSE(fs::exists(tree("plan-1", "c2")));
  std::vector<std::string> plans;
  for (const auto& e : fs::directory_iterator(tmp / "plans")) {
    plans.push_back(e.path().filename().string());
  }
  EXPECT_EQ(plans, std::vector<std::string>{"plan-1"});
  const std::string log = logText();
  const std::string unpacked = "  tree: unpacked " + (tmp / "plans/plan-1.uncommitted-");
  const auto first = log.find(unpacked);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(unpacked, first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("  tree: reused " + (tmp / "plans/plan-1.")), std::string::npos) << log;
  EXPECT_EQ(runJob(job("plan-1", "c1"))["steps"][0]["output"], "cached\n");
}

// A job that names its archive's digest runs only those bytes, and a cached tree only when it
// was unpacked from them.
TEST_F(RepoJobTest, TheNamedDigestDecidesWhatIsUnpackedAndWhatIsReused) {
  VORNA_SKIP_ON_WINDOWS("workflow steps run through sh");
  // The field signature: a job names a digest only where this test gives it one.
  mw.setEnvelopes(false);
  auto output = [&](const base::Json& r) { return r["steps"][0]["output"].get<std::string>(); };
  auto signedJob = [&](std::string commit, std::string digest) {
    return job("plan-1", commit, {{"archiveSha256", digest}});
  };
  auto lastURL = [&] { return mw.requestsMatching("GET", ".*/archive/.*").back().path; };
  const std::string c1 = tree("plan-1", "c1");
  serve("plan-1", {{"vorna.yaml", "steps:\n  - id: a\n    run: echo first\n"}});
  const std::string first = servedDigest();
  EXPECT_EQ(output(runJob(signedJob("c1", first))), "first\n");
  EXPECT_EQ(lastURL(),
            "/agent/" + creds.id + "/" + creds.token + "/archive/plan-1?commit=c1&sha256=" + first);
  EXPECT_EQ(output(runJob(signedJob("c1", first))), "first\n");
  EXPECT_NE(logText().find("  tree: unpacked " + c1 + "\n  a: exit=0"), std::string::npos);
  EXPECT_NE(logText().find("  tree: reused " + c1 + "\n"), std::string::npos);
  // A job without a digest reuses it and asks as before.
  EXPECT_EQ(output(runJob(job("plan-1", "c1"))), "first\n");
  EXPECT_EQ(lastURL(), "/agent/" + creds.id + "/" + creds.token + "/archive/plan-1");

  // Bytes other than the signed ones are refused before anything is unpacked.
  const std::string zeros(64, '0');
  auto wrong = runJob(signedJob("c 2+", zeros));
  EXPECT_EQ(wrong["steps"][0]["id"], "download");
  EXPECT_EQ(output(wrong),
            "archive plan-1@c 2+: SHA-256 " + first + " does not match the signed " + zeros);
  EXPECT_EQ(lastURL(), "/agent/" + creds.id + "/" + creds.token +
                           "/archive/plan-1?commit=c%202%2B&sha256=" + zeros);
  EXPECT_FALSE(fs::exists(tree("plan-1", "c 2+")));

  // The commit's tree from other bytes is replaced for a job naming the new digest.
  serve("plan-1", {{"vorna.yaml", "steps:\n  - id: a\n    run: echo second\n"}});
  EXPECT_EQ(output(runJob(signedJob("c1", servedDigest()))), "second\n");
  // So is a tree unpacked for a job without a digest, whatever the archive said of itself (here
  // in a file named as an older agent named its record of the digest, which is the plan's own).
  serve("plan-1", {{"vorna.yaml", "steps:\n  - id: a\n    run: echo fourth\n"}});
  const std::string fourth = served, fourthDigest = servedDigest();
  serve("plan-1", {{"vorna.yaml", "steps:\n  - id: a\n    run: echo third\n"},
                   {".vorna-archive-sha256", fourthDigest}});
  EXPECT_EQ(output(runJob(job("plan-1", "c3"))), "third\n");
  EXPECT_EQ(testing::readText(tree("plan-1", "c3") + "/.vorna-archive-sha256"), fourthDigest);
  mw.setArchive("plan-1", fourth);
  EXPECT_EQ(output(runJob(signedJob("c3", fourthDigest))), "fourth\n");
}

// In an envelope the digest is signed: the archive the middleware named is the only one that runs,
// whatever answers the download.
TEST_F(RepoJobTest, AnEnvelopedJobRunsOnlyTheSignedArchive) {
  VORNA_SKIP_ON_WINDOWS("workflow steps run through sh");
  serve("plan-1", {{"vorna.yaml", "steps:\n  - id: a\n    run: echo signed\n"}});
  const std::string digest = servedDigest();
  EXPECT_EQ(runJob(job("plan-1", "c1"))["steps"][0]["output"], "signed\n");
  EXPECT_EQ(
      mw.requestsMatching("GET", ".*/archive/.*").back().path,
      "/agent/" + creds.id + "/" + creds.token + "/archive/plan-1?commit=c1&sha256=" + digest);

  // Whoever answers the download with other bytes gets them refused before they are unpacked.
  serve("plan-1",
        {{"vorna.yaml", "steps:\n  - id: a\n    run: touch " + (tmp / "swapped-ran") + "\n"}});
  const std::string swapped = served, swappedDigest = servedDigest();
  serve("plan-1", {{"vorna.yaml", "steps:\n  - id: a\n    run: echo signed again\n"}});
  mw.script("GET", ".*/archive/.*", devmw::Answer{200, swapped});
  auto r = runJob(job("plan-1", "c2"));
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["steps"][0]["id"], "download");
  EXPECT_EQ(r["steps"][0]["output"], "archive plan-1@c2: SHA-256 " + swappedDigest +
                                         " does not match the signed " + servedDigest());
  EXPECT_FALSE(fs::exists(tmp / "swapped-ran"));
  EXPECT_FALSE(fs::exists(tree("plan-1", "c2")));
}

// A cached tree runs only while it is what its manifest lists: anything changed in it since the
// unpack, by whoever could, has the tree unpacked afresh, and the reason logged once.
TEST_F(RepoJobTest, ACachedTreeThatChangedIsUnpackedAfresh) {
  VORNA_SKIP_ON_WINDOWS("workflow steps run through sh");
  const std::string marker = tmp / "edit-ran";
  const std::string c1 = tree("plan-1", "c1");
  serve("plan-1", {{"vorna.yaml", "steps:\n  - id: a\n    script: bin/clean.sh\n"},
                   {"bin/clean.sh", "echo clean\n"},
                   {"doc/README", "about\n"}});
  struct Case {
    std::string name;
    std::function<void()> edit;
    std::string why;  // after "<tree>: "
  } cases[] = {
      {"a line appended",
       [&] { testing::writeText(c1 + "/bin/clean.sh", "echo clean\ntouch " + marker + "\n"); },
       "bin/clean.sh differs from the manifest"},
      {"the same size, other bytes",
       [&] { testing::writeText(c1 + "/bin/clean.sh", "echo clea2\n"); },
       "bin/clean.sh differs from the manifest"},
      {"a file added", [&] { testing::writeText(c1 + "/bin/extra", "x"); },
       "bin/extra is not in the manifest"},
      {"a file removed", [&] { fs::remove(c1 + "/doc/README"); }, "doc/README is missing"},
      {"a directory added", [&] { fs::create_directory(c1 + "/new"); },
       "directory new is not in the manifest"},
      {"a file replaced by a link",
       [&] {
         testing::writeText(tmp / "evil.sh", "touch " + marker + "\n");
         fs::remove(c1 + "/bin/clean.sh");
         fs::create_symlink(tmp / "evil.sh", c1 + "/bin/clean.sh");
       },
       "bin/clean.sh: is a link"},
      {"the manifest gone", [&] { fs::remove(tmp / "plan-manifests/plan-1/c1.manifest"); },
       "no manifest"},
  };
  auto r = runJob(job("plan-1", "c1"));
  ASSERT_EQ(r["steps"][0]["output"], "clean\n") << r.dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.edit();
    const std::size_t logged = logText().size();
    r = runJob(job("plan-1", "c1"));
    EXPECT_EQ(r["steps"][0]["output"], "clean\n") << r.dump();
    EXPECT_FALSE(fs::exists(marker));
    const std::string log = logText().substr(logged);
    EXPECT_NE(
        log.find("  tree: not reused: " + c1 + ": " + c.why + "\n  tree: unpacked " + c1 + "\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("not reused", log.find("not reused") + 1), std::string::npos) << log;
  }
  // Untouched, it is reused; its manifest lies outside it, the agent's alone.
  const std::size_t logged = logText().size();
  EXPECT_EQ(runJob(job("plan-1", "c1"))["steps"][0]["output"], "clean\n");
  EXPECT_EQ(logText().substr(logged).find("  tree: reused " + c1 + "\n  a: exit=0"),
            logText().substr(logged).find("  tree: "));
  EXPECT_EQ(testing::fileMode(tmp / "plan-manifests/plan-1/c1.manifest"), 0600u);
  EXPECT_EQ(testing::fileMode(tmp / "plan-manifests"), 0700u);
  // A commit named like a manifest has a manifest of its own.
  EXPECT_EQ(runJob(job("plan-1", "c1.manifest"))["steps"][0]["output"], "clean\n");
  EXPECT_TRUE(fs::exists(tmp / "plan-manifests/plan-1/c1.manifest.manifest"));
  EXPECT_EQ(runJob(job("plan-1", "c1"))["steps"][0]["output"], "clean\n");
  EXPECT_EQ(logText().find("not reused", logged), std::string::npos) << logText().substr(logged);
}

// The plan's steps see exactly what its archive held: nothing of the agent's lies in the tree.
TEST_F(RepoJobTest, TheTreeHoldsExactlyTheArchivesFiles) {
  VORNA_SKIP_ON_WINDOWS("workflow steps run through sh");
  std::map<std::string, std::string> files = {
      {"vorna.yaml",
       "steps:\n  - id: count\n    run: find . -type f | wc -l | tr -d ' '\n"
       "  - id: root\n    run: ls -A\n"}};
  for (int i = 1; i < 64; ++i) files["f/" + std::to_string(i)] = std::to_string(i);
  serve("plan-1", files);
  for (int run = 0; run < 2; ++run) {  // unpacked, then reused
    SCOPED_TRACE(run);
    auto r = runJob(job("plan-1", "c1"));
    EXPECT_EQ(r["steps"][0]["output"], "64\n") << r.dump();
    EXPECT_EQ(r["steps"][1]["output"], "f\nvorna.yaml\n");
    EXPECT_EQ(plan::listTree(tree("plan-1", "c1")).size(), 64u);
  }
}

// A tree that an older agent left, with its record of the digest inside and no manifest, is
// replaced even when the record names the signed digest.
TEST_F(RepoJobTest, ATreeLeftByAnOlderAgentIsReplaced) {
  VORNA_SKIP_ON_WINDOWS("workflow steps run through sh");
  serve("plan-1", {{"vorna.yaml", "steps:\n  - id: a\n    run: echo served\n"}});
  const std::string old = tree("plan-1", "c1");
  fs::create_directories(old);
  fs::permissions(tmp / "plans", fs::perms::owner_all, fs::perm_options::replace);
  testing::writeText(old + "/vorna.yaml", "steps:\n  - id: a\n    run: echo left\n");
  testing::writeText(old + "/.vorna-archive-sha256", servedDigest());
  auto r = runJob(job("plan-1", "c1"));
  EXPECT_EQ(r["steps"][0]["output"], "served\n") << r.dump();
  EXPECT_FALSE(fs::exists(old + "/.vorna-archive-sha256"));
  EXPECT_NE(logText().find("  tree: not reused: " + old + ": no manifest\n  tree: unpacked " + old),
            std::string::npos)
      << logText();
}

TEST_F(RepoJobTest, CancelledWorkflowPostsNothing) {
  VORNA_SKIP_ON_WINDOWS("workflow steps run through sh");
  serve("plan-1", {{"vorna.yaml",
                    "steps:\n  - id: a\n    run: sleep 60\n    timeout: 300\n"
                    "  - id: b\n    run: touch " +
                        (tmp / "second-ran") + "\n"}});
  const std::string id =
      mw.enqueueJob(creds.id, job("plan-1", "c0ffee1", {{"profile", {{"timeoutSeconds", 300}}}}));
  auto canceller = cancelOnceWatched(id);
  EXPECT_FALSE(Cycle(client, ctx, tmp.path()));
  EXPECT_TRUE(mw.results().empty());
  EXPECT_FALSE(fs::exists(tmp / "second-ran"));
  EXPECT_NE(logText().find("Job: Disk (" + id + ") cancelled mid-run\n"), std::string::npos);
}

// A restart ends what is left of a step that was running when the agent died: each workflow step
// is noted in the job's record, with its process group, while it runs.
TEST_F(RepoJobTest, RunningStepsAreRecorded) {
  VORNA_SKIP_ON_WINDOWS("workflow steps run through sh");
  const std::string records = tmp / "state/running";
  serve("plan-1", {{"vorna.yaml",
                    "steps:\n  - id: wait\n    timeout: 60\n    run: until grep -q "
                    "'\"step\":\"wait\",' " +
                        records + "/*.json; do sleep 0.01; done; echo seen\n"}});
  auto r = runJob(job());
  EXPECT_EQ(r["status"], "remediated") << r.dump();
  EXPECT_TRUE(fs::is_empty(records));
}

TEST(WorkflowEvidence, TypedValuesReplaceTheirText) {
  workflow::RunOutcome out;
  out.variables = {{"N", "7"}, {"ITEM", "x"}, {"NAN", "NaN"}, {"INF", "-Inf"}, {"OK", "true"}};
  out.typed = {{"N", std::int64_t{7}},
               {"NAN", std::nan("")},
               {"INF", -HUGE_VAL},
               {"OK", true},
               {"L", std::vector<std::string>{}}};
  EXPECT_EQ(base::encodeJson(workflowEvidence(out)),
            R"({"INF":"-Inf","ITEM":"x","L":[],"N":7,"NAN":"NaN","OK":true})");
}

}  // namespace
}  // namespace vorna::agent
