// The memory budget: the control group's limit it is sized by, the waiting of refused work, and
// Prepare's patches and adds, which take every large buffer from it: neither what the budget
// counts nor what they really allocate ever passes its limit, and every file still comes out
// right (the ones that did not fit applied in Execute as they decompress).
#include "actions.h"
#include "archivereader.h"
#include "computepool.h"
#include "installfixture.h"
#include "memorybudget.h"
#include "patchactions.h"
#include "patchwriter.h"
#include "releasehashes.h"
#include "resultcheck.h"
#include "testutil.h"
#include "transaction.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <malloc.h>
#include <memory>
#include <new>
#include <random>
#include <sys/stat.h>
#include <thread>

// Large blocks that the updater's code allocates with malloc and realloc (this program is linked
// with these in their place) or with new, and the most of them held at once.
namespace {
const size_t kLargeBlock = 64 * 1024;
std::atomic<long> gLargeHeld(0);
std::atomic<long> gLargePeak(0);

void count_large(long change) {
  long now = gLargeHeld += change;
  long peak = gLargePeak.load();
  while (now > peak && !gLargePeak.compare_exchange_weak(peak, now)) {
  }
}
} // namespace

extern "C" {
void *__real_malloc(size_t size);
void *__real_realloc(void *p, size_t size);
void __real_free(void *p);

void *__wrap_malloc(size_t size) {
  void *p = __real_malloc(size);
  if (p && malloc_usable_size(p) >= kLargeBlock)
    count_large(static_cast<long>(malloc_usable_size(p)));
  return p;
}

void *__wrap_realloc(void *p, size_t size) {
  size_t before = p ? malloc_usable_size(p) : 0;
  void *q = __real_realloc(p, size);
  if (q || size == 0) {
    size_t after = q ? malloc_usable_size(q) : 0;
    count_large((after >= kLargeBlock ? static_cast<long>(after) : 0) -
                (before >= kLargeBlock ? static_cast<long>(before) : 0));
  }
  return q;
}

void __wrap_free(void *p) {
  if (p && malloc_usable_size(p) >= kLargeBlock)
    count_large(-static_cast<long>(malloc_usable_size(p)));
  __real_free(p);
}
}

// The C++ allocations of the whole program (std::vector and the like, in any library) go
// through the counted functions too.
void *operator new(size_t size) {
  void *p = __wrap_malloc(size ? size : 1);
  if (!p)
    std::abort();
  return p;
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  return __wrap_malloc(size ? size : 1);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  return __wrap_malloc(size ? size : 1);
}
void operator delete(void *p, const std::nothrow_t &) noexcept { __wrap_free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { __wrap_free(p); }
void operator delete(void *p) noexcept { __wrap_free(p); }
void operator delete[](void *p) noexcept { __wrap_free(p); }
void operator delete(void *p, size_t) noexcept { __wrap_free(p); }
void operator delete[](void *p, size_t) noexcept { __wrap_free(p); }

namespace {

TEST(CgroupMemoryLimit, ReadsTheProcesssOwnGroupAndTheGroupsAboveIt) {
  const struct {
    const char *what;
    const char *self;                                         // /proc/self/cgroup
    std::vector<std::pair<const char *, const char *>> files; // under the root
    uint64_t limit;
  } cases[] = {
      {"v2 group", "0::/app/run\n", {{"app/run/memory.max", "1073741824\n"}}, 1u << 30},
      {"v2 group without a limit, its parent with one",
       "0::/app/run\n",
       {{"app/run/memory.max", "max\n"}, {"app/memory.max", "536870912\n"}},
       1u << 29},
      {"v2 the lower of two",
       "0::/a/b\n",
       {{"a/b/memory.max", "900000000\n"}, {"a/memory.max", "800000000\n"}},
       800000000},
      {"v2 no limit anywhere", "0::/a\n", {{"a/memory.max", "max\n"}}, 0},
      {"v1 memory controller among others",
       "5:cpu,cpuacct:/x\n4:memory:/box/job\n0::/\n",
       {{"memory/box/job/memory.limit_in_bytes", "268435456\n"}},
       1u << 28},
      {"v1 without a limit",
       "4:memory:/box\n",
       {{"memory/box/memory.limit_in_bytes", "9223372036854771712\n"}},
       0},
      {"v1 group not seen here, the root's limit",
       "4:memory:/elsewhere\n",
       {{"memory/memory.limit_in_bytes", "2147483648\n"}},
       uint64_t(1) << 31},
      {"no memory controller", "3:cpuset:/\n", {}, 0},
      {"a limit that is no number", "0::/a\n", {{"a/memory.max", "12abc\n"}}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "self", c.self));
    for (const auto &file : c.files) {
      std::string path = dir / (std::string("root/") + file.first);
      ASSERT_EQ(0, system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str()));
      ASSERT_TRUE(write_file(path, file.second));
    }
    EXPECT_EQ(c.limit, cgroup_memory_limit((dir / "self").c_str(), (dir / "root").c_str()));
  }
  TempDir dir;
  EXPECT_EQ(0u, cgroup_memory_limit((dir / "missing").c_str(), dir.path().c_str()));
}

// Refused work waits while other work runs that can give memory back; when the others all wait,
// the refusal stands, so that no two pieces of work wait on each other.
TEST(MemoryBudgetWaits, ForRunningWorkAndNeverForWaitingWork) {
  MemoryBudget budget(100);
  std::atomic<int> stage(0);
  std::atomic<int> secondGot(-1);
  std::thread first([&] {
    budget.BeginWork();
    EXPECT_TRUE(budget.Reserve(60));
    stage = 1;
    while (stage < 2)
      std::this_thread::yield();
    // The second piece holds 30 and runs: this one waits for it.
    EXPECT_TRUE(budget.Reserve(20));
    budget.Release(80);
    budget.EndWork();
  });
  std::thread second([&] {
    while (stage < 1)
      std::this_thread::yield();
    budget.BeginWork();
    EXPECT_TRUE(budget.Reserve(30));
    stage = 2;
    // Once the first piece waits in Reserve, this one is refused, not made to wait.
    while (budget.Waiting() == 0)
      std::this_thread::yield();
    secondGot = budget.Reserve(20) ? 1 : 0;
    budget.Release(30);
    budget.EndWork();
  });
  first.join();
  second.join();
  EXPECT_EQ(0, secondGot.load());
  EXPECT_LE(budget.HighWater(), budget.Limit());
  // Outside any work, a refusal stands at once.
  EXPECT_TRUE(budget.Reserve(100));
  EXPECT_FALSE(budget.Reserve(1));
  budget.Release(100);
  EXPECT_FALSE(budget.Reserve(101));
}

// The spare room is kept aside from what Reserve gives, held by one thread at a time, and counted
// in the high-water mark: work that goes on when memory is refused stays within the limit.
TEST(MemoryBudgetSpare, KeptAsideAndHeldByOneThreadAtATime) {
  MemoryBudget budget(100, 30);
  EXPECT_EQ(100u, budget.Limit());
  EXPECT_EQ(30u, budget.Spare());
  EXPECT_FALSE(budget.Reserve(71));
  EXPECT_TRUE(budget.Reserve(70));
  {
    // Refused by the rest, the room comes from the spare; more than the spare holds all of it
    // and says it runs beyond.
    std::unique_ptr<BudgetRoom> fits(new BudgetRoom(&budget, 25));
    EXPECT_TRUE(fits->Held());
    EXPECT_EQ(95u, budget.HighWater());
    std::atomic<bool> second(false);
    std::thread other([&] {
      BudgetRoom beyond(&budget, 40);
      second = true;
      EXPECT_FALSE(beyond.Held());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second.load()); // waits for the spare room
    fits.reset();
    other.join();
    EXPECT_TRUE(second.load());
  }
  EXPECT_EQ(100u, budget.HighWater());
  budget.Release(70);
  {
    BudgetRoom reserved(&budget, 50); // from the budget itself, the spare left alone
    EXPECT_TRUE(reserved.Held());
    EXPECT_TRUE(budget.TakeSpare(30));
    budget.GiveSpare();
  }
  EXPECT_TRUE(budget.Reserve(70));
  budget.Release(70);
  // A spare of more than half the limit is cut to half.
  EXPECT_EQ(50u, MemoryBudget(100, 80).Spare());
}

// Actions of patches and adds computed on the pool within a budget that holds a few of them.
class PreparedWithinBudget : public InstallFixture {};

// Parses each of lines (which the actions point into, so they must outlive them) into a new
// action of type A, chained in their order.
template <class A>
void parse_chain(std::vector<std::string> *lines, std::vector<std::unique_ptr<A>> *actions) {
  for (std::string &line : *lines) {
    actions->emplace_back(new A);
    ASSERT_EQ(kResultOk, actions->back()->Parse(&line[0]));
    if (actions->size() > 1)
      (*actions)[actions->size() - 2]->mNext = actions->back().get();
  }
}

// Computes the chain of count actions at head on the pool within budget. Gives the most bytes of
// large blocks held at once meanwhile, beyond those held before.
size_t compute_on_pool(Action *head, int count, MemoryBudget *budget) {
  gLargePeak = gLargeHeld.load();
  long before = gLargeHeld.load();
  std::vector<uint64_t> work(count, 0);
  ComputePool pool(head, count, budget, work);
  for (int i = 0; i < count; i++)
    pool.WaitFor(static_cast<size_t>(i));
  return static_cast<size_t>(gLargePeak.load() - before);
}

// Prepares every action in a transaction, then executes, commits and settles them all.
template <class A> void apply_all(std::vector<std::unique_ptr<A>> &actions) {
  Transaction changes;
  for (auto &action : actions) {
    action->mTransaction = &changes;
    EXPECT_EQ(kResultOk, action->Prepare());
    changes.Plan(action->Target());
  }
  ASSERT_EQ(kResultOk, changes.Begin());
  for (auto &action : actions)
    EXPECT_EQ(kResultOk, action->Execute());
  EXPECT_EQ(kResultOk, changes.Commit());
  for (auto &action : actions) {
    action->Finish(kResultOk);
    changes.Settle(action->Target(), kResultOk);
  }
  changes.End(kResultOk);
}

class ObservedPatch : public PatchFile {
public:
  bool Held() const { return mApplied; }
};

TEST_F(PreparedWithinBudget, NothingPassesTheLimitAndEveryFileComesOutRight) {
  const size_t kFile = 256 * 1024;
  const int kPatches = 12;
  std::mt19937 rng(7);
  std::vector<std::string> olds, news;
  for (int i = 0; i < kPatches; i++) {
    std::string old(kFile, '\0');
    for (char &c : old)
      c = static_cast<char>(rng());
    std::string changed = old;
    for (size_t at = 1000; at < kFile; at += kFile / 9)
      changed[at] ^= 0x55;
    changed.insert(kFile / 2, "inserted");
    olds.push_back(old);
    news.push_back(changed);
    mKob.AddItem("p" + std::to_string(i), 0644, make_patch(old, changed));
  }
  std::string archive = Archive();
  // The decompressor and a few patches with their sources and results: some fit, the rest
  // are streamed in Execute.
  const size_t kLimit = kBzip2DecoderRoom + 8 * kFile;
  InInstall([&] {
    for (int i = 0; i < kPatches; i++)
      ASSERT_TRUE(write_file("f" + std::to_string(i), olds[i]));
    ASSERT_EQ(kResultOk, gArchiveReader.Open(archive.c_str()));
    std::vector<std::unique_ptr<ObservedPatch>> actions;
    std::vector<std::string> lines;
    for (int i = 0; i < kPatches; i++)
      lines.push_back("\"p" + std::to_string(i) + "\" \"f" + std::to_string(i) + "\"");
    parse_chain(&lines, &actions);
    // Beside it, the spare room in which a refused patch reads its header and checks its file.
    MemoryBudget budget(kLimit + kBzip2DecoderRoom, kBzip2DecoderRoom);
    size_t peak = compute_on_pool(actions[0].get(), kPatches, &budget);
    EXPECT_LE(budget.HighWater(), budget.Limit());
    EXPECT_GT(budget.HighWater(), 2 * kFile);
    // Where bzip2 is linked into the program (the 32-bit build), its own tables are counted
    // too, against the budget's allowance for each decompressor.
    EXPECT_LE(peak, budget.Limit());
    int held = 0;
    for (auto &action : actions)
      held += action->Held() ? 1 : 0;
    EXPECT_GT(held, 0);
    EXPECT_LT(held, kPatches);
    apply_all(actions);
    gArchiveReader.Close();
    for (int i = 0; i < kPatches; i++)
      EXPECT_TRUE(read_file("f" + std::to_string(i)) == news[i]) << i;
  });
}

// Adds that the budget refuses are judged by the release's hashes in Prepare as they stream:
// their stored bytes are read a piece at a time and their decompressor's room comes from the
// budget, so that those threads too stay within the limit; Execute writes every file right.
TEST_F(PreparedWithinBudget, AddsJudgedAsTheyStreamStayWithinTheLimit) {
  const size_t kFile = 512 * 1024;
  const int kAdds = 8;
  std::mt19937 rng(11);
  std::vector<std::string> files;
  std::string hashes;
  for (int i = 0; i < kAdds; i++) {
    std::string content(kFile, '\0');
    for (char &c : content)
      c = static_cast<char>(rng()); // stored as large as it is
    ReleaseFile line;
    release_hash(reinterpret_cast<const unsigned char *>(content.data()), content.size(),
                 line.hash);
    line.size = content.size();
    line.mode = 0644;
    line.path = "a" + std::to_string(i);
    hashes += release_hash_line(line);
    mKob.AddItem(line.path, 0644, content);
    files.push_back(content);
  }
  mKob.AddItem(kHashesItem, 0644, hashes);
  std::string archive = Archive();
  InInstall([&] {
    ASSERT_EQ(kResultOk, gArchiveReader.Open(archive.c_str()));
    ASSERT_EQ(kResultOk, gResultCheck.Load(&gArchiveReader));
    std::vector<std::unique_ptr<AddFile>> actions;
    std::vector<std::string> lines;
    for (int i = 0; i < kAdds; i++)
      lines.push_back("\"a" + std::to_string(i) + "\"");
    parse_chain(&lines, &actions);
    // No add's bytes fit in memory beside a decompressor: every one streams.
    MemoryBudget budget(kBzip2DecoderRoom + kFile, kBzip2DecoderRoom);
    size_t peak = compute_on_pool(actions[0].get(), kAdds, &budget);
    EXPECT_LE(budget.HighWater(), budget.Limit());
    EXPECT_LE(peak, budget.Limit());
    apply_all(actions);
    gResultCheck.Clear();
    gArchiveReader.Close();
    for (int i = 0; i < kAdds; i++)
      EXPECT_TRUE(read_file("a" + std::to_string(i)) == files[i]) << i;
  });
}

} // namespace
