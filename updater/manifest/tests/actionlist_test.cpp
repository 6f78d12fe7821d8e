#include "manifest.h"
#include "pathpolicy.h"

#include "common.h"
#include "progressrecorder.h"
#include "testutil.h"
#include "workerthreads.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ---- mstrtok

struct TokCase {
  const char *text;
  const char *delims;
  std::vector<std::string> tokens;
  bool endsNull; // the cursor is null at the end (the last token reached the end of the text)
};

void PrintTo(const TokCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class Mstrtok : public ::testing::TestWithParam<TokCase> {};

TEST_P(Mstrtok, SplitsWithoutEmptyTokens) {
  const TokCase &c = GetParam();
  std::string text = c.text;
  char *cursor = &text[0];
  std::vector<std::string> got;
  while (char *tok = mstrtok(c.delims, &cursor))
    got.push_back(tok);
  EXPECT_EQ(c.tokens, got);
  if (c.endsNull) {
    EXPECT_EQ(nullptr, cursor);
  } else {
    ASSERT_NE(nullptr, cursor);
    EXPECT_EQ('\0', *cursor);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Mstrtok,
                         ::testing::Values(TokCase{"a b", " ", {"a", "b"}, true},
                                           TokCase{"  lead", " ", {"lead"}, true},
                                           TokCase{"a   b", " ", {"a", "b"}, true},
                                           TokCase{"trail ", " ", {"trail"}, false},
                                           TokCase{"trail   ", " ", {"trail"}, false},
                                           TokCase{"", " ", {}, false},
                                           TokCase{"   ", " ", {}, false},
                                           TokCase{"x\r\n\r\ny\n", "\r\n", {"x", "y"}, false},
                                           TokCase{"\"a b\" \"c\"", "\"", {"a b", " ", "c"}, false},
                                           TokCase{"\"\"\"", "\"", {}, false}));

TEST(MstrtokCursor, NullOrExhaustedCursorStaysAsItIs) {
  char *cursor = nullptr;
  EXPECT_EQ(nullptr, mstrtok(kWhitespace, &cursor));
  EXPECT_EQ(nullptr, cursor);
  char text[] = "one";
  cursor = text + 3;
  EXPECT_EQ(nullptr, mstrtok(kWhitespace, &cursor));
  EXPECT_EQ(text + 3, cursor);
  // Only the one delimiter that ends a token is consumed with it.
  char two[] = "a  b";
  cursor = two;
  EXPECT_STREQ("a", mstrtok(kWhitespace, &cursor));
  EXPECT_EQ(two + 2, cursor);
}

// ---- manifest syntax, seen through the lines the parsed actions log when prepared

struct ManifestCase {
  const char *what;
  std::string text;
  int result;
  std::string log; // of parsing and of preparing every parsed action
  int count;       // actions in the list afterwards
};

void PrintTo(const ManifestCase &c, std::ostream *os) { *os << c.what; }

class Manifest : public ::testing::TestWithParam<ManifestCase> {
protected:
  TempDir mDir;
};

TEST_P(Manifest, ParsesLinesAndArguments) {
  const ManifestCase &c = GetParam();
  ASSERT_TRUE(write_file(mDir / "guard", "g"));
  // Preparing checks for files relative to the working directory: run in the test directory.
  EXPECT_EQ(0, run_test_in_child(
                   [&c] {
                     LogCapture log;
                     std::string text = c.text;
                     ActionList list;
                     EXPECT_EQ(c.result, parse_manifest(&text[0], &list));
                     EXPECT_EQ(c.count, list.Count());
                     for (Action *a = list.Head(); a; a = a->mNext)
                       EXPECT_EQ(0, a->Prepare());
                     EXPECT_EQ(c.log, log.text());
                   },
                   mDir.path()));
}

const char kSkip[] = "file cannot be removed because it does not exist; skipping\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Manifest,
    ::testing::Values(
        ManifestCase{"canonical", "add \"a/b\"\nremove \"c\"\n", 0,
                     std::string("PREPARE ADD a/b\nPREPARE REMOVE c\n") + kSkip, 2},
        ManifestCase{"crlf", "add \"a\"\r\nadd \"b\"\r\n", 0, "PREPARE ADD a\nPREPARE ADD b\n", 2},
        ManifestCase{"blank_lines", "\n\r\n\nadd \"a\"\n\n\r\n", 0, "PREPARE ADD a\n", 1},
        ManifestCase{"comment", "#add \"no\"\nadd \"yes\"\n", 0, "PREPARE ADD yes\n", 1},
        ManifestCase{"blank_before_comment", " #add \"no\"\n", 5,
                     "manifest: unknown keyword: #add\n", 0},
        ManifestCase{"tab_after_keyword", "add\t\"a\"\n", 0, "PREPARE ADD a\n", 1},
        ManifestCase{"keyword_case", "Add \"a\"\n", 5, "manifest: unknown keyword: Add\n", 0},
        ManifestCase{"keyword_prefix", "addx \"a\"\n", 5, "manifest: unknown keyword: addx\n", 0},
        ManifestCase{"unknown_keyword", "frobnicate \"a\"\n", 5,
                     "manifest: unknown keyword: frobnicate\n", 0},
        ManifestCase{"keyword_alone", "add", 5,
                     "manifest: add: an argument is missing or refused\n", 0},
        ManifestCase{"keyword_and_blank", "add \n", 5,
                     "manifest: add: an argument is missing or refused\n", 0},
        ManifestCase{"empty_quotes", "add \"\"\n", 5,
                     "manifest: add: an argument is missing or refused\n", 0},
        ManifestCase{"only_blanks", "add \"a\"\n \t \n", 5,
                     "manifest: a line holds no keyword\nPREPARE ADD a\n", 1},
        ManifestCase{"two_blanks_make_a_space_argument", "add  \"a\"\n", 0, "PREPARE ADD  \n", 1},
        ManifestCase{"unquoted_runs_to_line_end", "add some file.txt\n", 0,
                     "PREPARE ADD some file.txt\n", 1},
        ManifestCase{"text_after_argument", "add \"a\" and more\n", 0, "PREPARE ADD a\n", 1},
        ManifestCase{"missing_closing_quote", "add \"open end\n", 0, "PREPARE ADD open end\n", 1},
        ManifestCase{"last_line_without_break", "remove \"x\"", 0,
                     std::string("PREPARE REMOVE x\n") + kSkip, 1},
        ManifestCase{"text_after_zero_byte", std::string("add \"a\"\n\0add \"b\"\n", 17), 0,
                     "PREPARE ADD a\n", 1},
        ManifestCase{"add_if_with_guard", "add-if \"guard\" \"t\"\n", 0, "PREPARE ADD t\n", 1},
        ManifestCase{"add_if_without_guard", "add-if \"noguard\" \"t\"\n", 0, "", 1},
        ManifestCase{"add_if_missing_target", "add-if \"guard\"\n", 5,
                     "manifest: add-if: an argument is missing or refused\n", 0},
        ManifestCase{"add_if_no_gap_between_quotes", "add-if \"guard\"\"t\"\n", 5,
                     "manifest: add-if: an argument is missing or refused\n", 0},
        ManifestCase{"failing_line_keeps_earlier_actions", "add \"a\"\nadd\nadd \"b\"\n", 5,
                     "manifest: add: an argument is missing or refused\nPREPARE ADD a\n", 1},
        // Target paths that would leave the installation are refused; guards are only tested.
        ManifestCase{"absolute_target", "add \"/etc/x\"\n", 5,
                     "refusing path outside the installation: /etc/x\nmanifest: add: an argument "
                     "is missing or refused\n",
                     0},
        ManifestCase{"parent_target", "remove \"../x\"\n", 5,
                     "refusing path outside the installation: ../x\nmanifest: remove: an argument "
                     "is missing or refused\n",
                     0},
        ManifestCase{"inner_parent_target", "add \"a/../../x\"\n", 5,
                     "refusing path outside the installation: a/../../x\nmanifest: add: an "
                     "argument is missing or refused\n",
                     0},
        ManifestCase{"final_parent_target", "add \"a/..\"\n", 5,
                     "refusing path outside the installation: a/..\nmanifest: add: an argument is "
                     "missing or refused\n",
                     0},
        ManifestCase{"add_if_absolute_target", "add-if \"guard\" \"/x\"\n", 5,
                     "refusing path outside the installation: /x\nmanifest: add-if: an argument is "
                     "missing or refused\n",
                     0},
        // The updater's own state and the backups' names are no update's to write.
        ManifestCase{"state_dir_target", "add \"./.qor-update/journal\"\n", 5,
                     "refusing path reserved for the updater: ./.qor-update/journal\nmanifest: "
                     "add: an argument is missing or refused\n",
                     0},
        ManifestCase{"backup_name_target", "remove \"lib/x.qor-backup\"\n", 5,
                     "refusing path reserved for the updater: lib/x.qor-backup\nmanifest: remove: "
                     "an argument is missing or refused\n",
                     0},
        ManifestCase{"state_like_names", "add \"a/.qor-update\"\nadd \".qor-updated\"\n", 0,
                     "PREPARE ADD a/.qor-update\nPREPARE ADD .qor-updated\n", 2},
        ManifestCase{"dots_inside_names", "add \"a..b/..c/d..\"\nadd \"...\"\n", 0,
                     "PREPARE ADD a..b/..c/d..\nPREPARE ADD ...\n", 2},
        ManifestCase{"absolute_and_parent_guards", "add-if \"/\" \"t\"\nadd-if \"..\" \"u\"\n", 0,
                     "PREPARE ADD t\nPREPARE ADD u\n", 2}));

TEST(CheckTargetPath, AcceptsRelativePathsOnly) {
  LogCapture log;
  EXPECT_EQ(0, check_target_path("lib/x.so"));
  EXPECT_EQ(0, check_target_path("./x"));
  EXPECT_EQ(0, check_target_path("..x"));
  EXPECT_EQ("", log.text());
  EXPECT_EQ(5, check_target_path(".."));
  EXPECT_EQ(5, check_target_path("a//../b"));
  EXPECT_EQ(5, check_target_path("//x"));
  EXPECT_EQ("refusing path outside the installation: ..\n"
            "refusing path outside the installation: a//../b\n"
            "refusing path outside the installation: //x\n",
            log.text());
}

// ---- the three phases

// Records its calls into a shared journal and gives the results it was made with.
class ScriptedAction : public Action {
public:
  ScriptedAction(std::vector<std::string> *journal, const char *name, int prepare, int execute)
      : mJournal(journal), mName(name), mPrepare(prepare), mExecute(execute) {}
  ~ScriptedAction() override { mJournal->push_back(std::string("delete ") + mName); }
  int Parse(char *) override { return 0; }
  int Prepare() override {
    mJournal->push_back(std::string("prepare ") + mName);
    return mPrepare;
  }
  int Execute() override {
    mJournal->push_back(std::string("execute ") + mName);
    return mExecute;
  }
  void Finish(int status) override {
    mJournal->push_back(std::string("finish ") + mName + " " + std::to_string(status));
  }

private:
  std::vector<std::string> *mJournal;
  const char *mName;
  int mPrepare;
  int mExecute;
};

class Phases : public ::testing::Test {
protected:
  void SetUp() override { reset_progress_recorder(); }
  void Add(ActionList *list, const char *name, int prepare = 0, int execute = 0) {
    list->Append(new ScriptedAction(&mJournal, name, prepare, execute));
  }
  std::vector<std::string> mJournal;
  LogCapture mLog;
};

TEST_F(Phases, EmptyListFailsPrepareWith8) {
  ActionList list(record_progress);
  EXPECT_EQ(8, list.Prepare());
  EXPECT_EQ("empty action list\n", mLog.text());
  EXPECT_TRUE(recorded_progress().empty());
}

// The bar never goes back, stays below 100 until Finish, and reaches 100 once Finish is done.
void ExpectRisingToHundredAtTheEnd(const std::vector<float> &p) {
  ASSERT_FALSE(p.empty());
  for (size_t i = 1; i < p.size(); i++)
    EXPECT_GE(p[i], p[i - 1]) << i;
  for (size_t i = 0; i + 1 < p.size(); i++)
    EXPECT_LE(p[i], 99.0f) << i;
  EXPECT_FLOAT_EQ(100.0f, p.back());
}

TEST_F(Phases, TwoActionsRiseToHundredAfterFinish) {
  {
    ActionList list(record_progress);
    Add(&list, "a");
    Add(&list, "b");
    EXPECT_EQ(2, list.Count());
    EXPECT_EQ(0, list.Prepare());
    EXPECT_EQ(0, list.Execute());
    EXPECT_LT(recorded_progress().back(), 100.0f);
    list.Finish(0);
  }
  ExpectRisingToHundredAtTheEnd(recorded_progress());
  EXPECT_EQ((std::vector<std::string>{"prepare a", "prepare b", "execute a", "execute b",
                                      "finish a 0", "finish b 0", "delete a", "delete b"}),
            mJournal);
  EXPECT_EQ("", mLog.text());
}

TEST_F(Phases, FirstFailingPrepareStopsThePhase) {
  ActionList list(record_progress);
  Add(&list, "a");
  Add(&list, "b", 6);
  Add(&list, "c");
  EXPECT_EQ(6, list.Prepare());
  EXPECT_EQ((std::vector<std::string>{"prepare a", "prepare b"}), mJournal);
  for (float percent : recorded_progress())
    EXPECT_LT(percent, 99.0f);
}

TEST_F(Phases, FailingExecuteStopsAndFinishReachesEveryAction) {
  ActionList list(record_progress);
  Add(&list, "a");
  Add(&list, "b", 0, 7);
  Add(&list, "c");
  ASSERT_EQ(0, list.Prepare());
  mJournal.clear();
  int rv = list.Execute();
  EXPECT_EQ(7, rv);
  list.Finish(rv);
  EXPECT_EQ((std::vector<std::string>{"execute a", "execute b", "finish a 7", "finish b 7",
                                      "finish c 7"}),
            mJournal);
  EXPECT_EQ("### execution failed\n", mLog.text());
  ExpectRisingToHundredAtTheEnd(recorded_progress());
}

// Changes a file and says nothing more at its Finish: settling its target is the list's work.
class ChangingAction : public Action {
public:
  ChangingAction(const char *path, int execute) : mPath(path), mExecute(execute) {}
  int Parse(char *) override { return 0; }
  int Prepare() override { return 0; }
  const char *Target() const override { return mPath; }
  int Execute() override { return write_file(mPath, "new") ? mExecute : kResultCannotWrite; }
  void Finish(int) override {}

private:
  const char *mPath;
  int mExecute;
};

TEST_F(Phases, TheListSettlesEveryTargetWhateverItsActionsFinishDoes) {
  for (int status : {kResultOk, kResultCannotWrite}) {
    SCOPED_TRACE(status);
    TempDir dir;
    int child = run_test_in_child(
        [&] {
          ASSERT_TRUE(write_file("old", "old"));
          ActionList list;
          list.Append(new ChangingAction("old", kResultOk));
          list.Append(new ChangingAction("created", status));
          ASSERT_EQ(kResultOk, list.Prepare());
          int rv = list.Execute();
          EXPECT_EQ(status, rv);
          list.Finish(rv);
          // Kept after success; the old file back and the created one gone after a failure.
          EXPECT_EQ(status == kResultOk ? "new" : "old", read_file("old"));
          EXPECT_EQ(status == kResultOk, path_exists("created"));
          EXPECT_FALSE(path_exists("old.qor-backup"));
          EXPECT_FALSE(path_exists(".qor-update"));
        },
        dir.path());
    EXPECT_EQ(0, child);
  }
}

// Remembers the last percentage reported when its Execute runs.
class ProgressProbe : public Action {
public:
  explicit ProgressProbe(std::vector<float> *seen) : mSeen(seen) {}
  int Parse(char *) override { return 0; }
  int Prepare() override { return 0; }
  int Execute() override {
    mSeen->push_back(recorded_progress().empty() ? 0.0f : recorded_progress().back());
    return 0;
  }
  void Finish(int) override {}

private:
  std::vector<float> *mSeen;
};

TEST_F(Phases, ProgressRisesWithTheActionsOfExecute) {
  ActionList list(record_progress);
  const int count = 400;
  std::vector<float> seen;
  for (int i = 0; i < count; i++)
    list.Append(new ProgressProbe(&seen));
  ASSERT_EQ(0, list.Prepare());
  ASSERT_EQ(0, list.Execute());
  ASSERT_EQ(static_cast<size_t>(count), seen.size());
  // Steadily: every tenth of the actions moves the bar on, and none leaps.
  for (int tenth = 1; tenth < 10; tenth++) {
    SCOPED_TRACE(tenth);
    EXPECT_GT(seen[tenth * count / 10], seen[(tenth - 1) * count / 10]);
  }
  for (int i = 1; i < count; i++)
    EXPECT_LE(seen[i] - seen[i - 1], 5.0f) << i;
  EXPECT_LE(recorded_progress().back(), 99.0f);
  list.Finish(0);
  EXPECT_FLOAT_EQ(100.0f, recorded_progress().back());
}

// ---- Execute's steps on threads

// When a step ran, by one clock for all steps, and on which thread.
struct StepRecord {
  int begun = -1;
  int ended = -1;
  pthread_t thread;
};

// Writes "new" to its target or fails, telling the log as an action does.
class WritingAction : public Action {
public:
  WritingAction(const std::string &path, bool beside, int execute, std::atomic<int> *clock,
                StepRecord *record)
      : mPath(path), mBeside(beside), mExecute(execute), mClock(clock), mRecord(record) {}
  int Parse(char *) override { return 0; }
  int Prepare() override { return 0; }
  const char *Target() const override { return mPath.c_str(); }
  bool RunsBeside() const override { return mBeside; }
  int Execute() override {
    mRecord->begun = (*mClock)++;
    mRecord->thread = pthread_self();
    LogPrintf("EXECUTE %s\n", mPath.c_str());
    // A moment's work, so that the threads' steps overlap.
    usleep(300);
    int rv = write_file(mPath, "new") ? mExecute : kResultCannotWrite;
    if (rv != kResultOk)
      LogPrintf("cannot write %s\n", mPath.c_str());
    mRecord->ended = (*mClock)++;
    return rv;
  }
  void Finish(int) override {}

private:
  std::string mPath;
  bool mBeside;
  int mExecute;
  std::atomic<int> *mClock;
  StepRecord *mRecord;
};

struct ThreadedCase {
  const char *name;
  int failing;  // the step that fails with 7, or -1
  int inTurn;   // a step that does not run beside, or -1
  int twice[2]; // two steps of one target (the first one's), or -1s
  int inNewDir; // a step whose target is in a directory not there yet, or -1
};

void PrintTo(const ThreadedCase &c, std::ostream *os) { *os << c.name; }

class ThreadedExecute : public ::testing::TestWithParam<ThreadedCase> {};

// Steps of their own targets run on threads beside the list's, the others in their turn on the
// list's thread once every step before them is done; the log reads as if one thread had run
// them all and stopped at the first failure; Finish keeps or undoes every target.
TEST_P(ThreadedExecute, KeepsListOrderWhereItMattersAndInTheLog) {
  const ThreadedCase &c = GetParam();
  const int kSteps = 40;
  TempDir dir;
  int child = run_test_in_child(
      [&] {
        std::vector<std::string> paths;
        for (int i = 0; i < kSteps; i++) {
          paths.push_back(i == c.inNewDir ? "made/f" + std::to_string(i) : "f" + std::to_string(i));
          // Every other target is created where nothing was.
          if (i % 2 == 0 && i != c.inNewDir) {
            ASSERT_TRUE(write_file(paths[i], "old"));
          }
        }
        if (c.twice[1] >= 0)
          paths[c.twice[1]] = paths[c.twice[0]];
        std::atomic<int> clock{0};
        std::vector<StepRecord> records(kSteps);
        LogCapture log;
        int rv;
        {
          ActionList list;
          for (int i = 0; i < kSteps; i++)
            list.Append(new WritingAction(paths[i], i != c.inTurn,
                                          i == c.failing ? kResultCannotWrite : kResultOk, &clock,
                                          &records[i]));
          ASSERT_EQ(kResultOk, list.Prepare());
          rv = list.Execute();
          list.Finish(rv);
        }
        int last = c.failing >= 0 ? c.failing : kSteps - 1;
        EXPECT_EQ(c.failing >= 0 ? kResultCannotWrite : kResultOk, rv);
        std::string expected;
        for (int i = 0; i <= last; i++)
          expected += "EXECUTE " + paths[i] + "\n";
        if (c.failing >= 0)
          expected += "cannot write " + paths[c.failing] + "\n### execution failed\n";
        EXPECT_EQ(expected, log.text());

        pthread_t list_thread = pthread_self();
        bool elsewhere = false;
        for (int i = 0; i < kSteps; i++) {
          SCOPED_TRACE(i);
          if (i <= last) {
            EXPECT_GE(records[i].begun, 0);
          }
          if (records[i].begun < 0)
            continue;
          bool inTurn = i == c.inTurn || i == c.twice[0] || i == c.twice[1] || i == c.inNewDir;
          if (!inTurn) {
            elsewhere = elsewhere || !pthread_equal(records[i].thread, list_thread);
            continue;
          }
          EXPECT_TRUE(pthread_equal(records[i].thread, list_thread));
          // Nothing after a failure runs in its turn; all before it has ended, nothing after it
          // has begun.
          EXPECT_TRUE(c.failing < 0 || i < c.failing);
          for (int j = 0; j < kSteps; j++) {
            if (j < i && records[j].begun >= 0) {
              EXPECT_LT(records[j].ended, records[i].begun) << j;
            }
            if (j > i && records[j].begun >= 0) {
              EXPECT_GT(records[j].begun, records[i].ended) << j;
            }
          }
        }
        if (core_count() > 1) {
          EXPECT_TRUE(elsewhere);
        }

        for (int i = 0; i < kSteps; i++) {
          SCOPED_TRACE(i);
          bool hadOld = i % 2 == 0 && i != c.inNewDir && i != c.twice[1];
          if (c.failing < 0) {
            EXPECT_EQ("new", read_file(paths[i]));
          } else if (hadOld || (c.twice[1] == i && c.twice[0] % 2 == 0)) {
            EXPECT_EQ("old", read_file(paths[i]));
          } else {
            EXPECT_FALSE(path_exists(paths[i]));
          }
          EXPECT_FALSE(path_exists(paths[i] + ".qor-backup"));
        }
        EXPECT_FALSE(path_exists(".qor-update/journal"));
      },
      dir.path());
  EXPECT_EQ(0, child);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadedExecute,
    ::testing::Values(ThreadedCase{"every_step_beside", -1, -1, {-1, -1}, -1},
                      ThreadedCase{"a_failure_midway", 17, -1, {-1, -1}, -1},
                      ThreadedCase{"a_failure_at_the_first_step", 0, -1, {-1, -1}, -1},
                      ThreadedCase{"a_step_in_its_turn", -1, 10, {-1, -1}, -1},
                      ThreadedCase{"one_target_twice", -1, -1, {6, 21}, -1},
                      ThreadedCase{"a_directory_to_make", -1, -1, {-1, -1}, 8},
                      ThreadedCase{"a_failure_before_a_step_in_its_turn", 12, 14, {-1, -1}, -1},
                      ThreadedCase{"a_failure_after_a_step_in_its_turn", 30, 9, {-1, -1}, -1}),
    [](const ::testing::TestParamInfo<ThreadedCase> &info) { return info.param.name; });

} // namespace
