// The update's progress as a share of its work: the bytes Prepare's threads decompress and
// patch, then the bytes Execute writes, each weighed by what it costs in time, so that the
// percentage rises with the time the update takes.
#ifndef PARVEK_UPDATER_PROGRESSMETER_H
#define PARVEK_UPDATER_PROGRESSMETER_H

#include <atomic>
#include <cstdint>
#include <mutex>

// Receives the update's progress in percent, 0 to 100; the program hands the list its window's.
typedef void (*ProgressCallback)(float percent);

// What the work costs, in units of about a nanosecond of one core. Prepare's work runs on
// several threads at once; Execute's on one.
constexpr uint64_t kCostStoredByte = 150;       // a stored byte of an added file decompressed
constexpr uint64_t kCostPatchItemByte = 4;      // a byte of a patch item decompressed
constexpr uint64_t kCostPatchedByte = 2;        // a byte of a file read, checked and patched
constexpr uint64_t kCostWrittenByte = 2;        // a byte written to a new file
constexpr uint64_t kCostSyncByte = 4;           // a byte written flushed to the disk
constexpr uint64_t kCostPrepareAction = 300000; // an action's checks, opening its item or file
constexpr uint64_t kCostExecuteAction = 150000; // creating, writing and closing a file
constexpr uint64_t kCostBackup = 60000;         // moving a file to its backup
constexpr uint64_t kCostSettleBackup = 400000;  // removing or restoring a backup at the end
constexpr uint64_t kCostSettle = 30000;         // settling a target that had no backup
constexpr uint64_t kCostFlush = 50000000;       // one flush of the journal or the file systems

class ProgressMeter {
public:
  explicit ProgressMeter(ProgressCallback callback);
  ~ProgressMeter();
  ProgressMeter(const ProgressMeter &) = delete;
  ProgressMeter &operator=(const ProgressMeter &) = delete;

  // Prepare's work (spread over threads) and an estimate of Execute's; from now on note_work
  // counts towards Prepare.
  void BeginPrepare(uint64_t prepareUnits, unsigned threads, uint64_t executeEstimate);
  // Execute's work as Prepare found it; from now on note_work counts towards Execute, which
  // takes the rest of the bar up to 99.
  void BeginExecute(uint64_t executeUnits);
  // After Finish: 100.
  void End();

  // Counts units of the current phase as done; safe from any thread. Reports when the
  // percentage has risen by a visible step.
  void Add(uint64_t units);

  // The meter that note_work feeds, or null.
  static ProgressMeter *Active();

private:
  double Percent(uint64_t done) const;
  void Report(float percent);

  ProgressCallback mCallback;
  std::mutex mLock;                  // orders the reports, so that the percentage never goes back
  float mReported;                   // the last percentage reported
  float mFrom;                       // where the current phase starts on the bar
  float mTo;                         // where it ends
  uint64_t mUnits;                   // the current phase's work
  std::atomic<uint64_t> mDone;       // of it, what is done
  std::atomic<uint64_t> mNextReport; // mDone at which the next report is due
};

// Counts units of work done on the calling thread towards the active meter, if any.
void note_work(uint64_t units);

// The units note_work has counted on the calling thread, ever: an action tops its share up to
// what it planned with the difference.
uint64_t thread_work_noted();

// Counts what a step that planned planned units left uncounted, the calling thread having
// counted before (thread_work_noted) when it began.
void note_rest_of_work(uint64_t planned, uint64_t before);

#endif
