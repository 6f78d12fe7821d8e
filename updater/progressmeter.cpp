/*
 * Turns counted units of work into one rising percentage. A phase (BeginPrepare, then
 * BeginExecute) sets a stretch of the bar and a total, note_work feeds the active meter from
 * whichever thread did the work, and End takes the bar to 100. Counting is atomic, while the
 * stretch and the last percentage change under mLock.
 */
#include "progressmeter.h"

namespace {

std::atomic<ProgressMeter *> sActive(nullptr);
thread_local uint64_t tNoted = 0;

// Below this rise the bar would not move a pixel; reports come no more often.
const double kReportStep = 0.2;

// Execute ends at 99; Finish takes the bar to 100.
const float kExecuteEnd = 99.0f;

} // namespace

ProgressMeter::ProgressMeter(ProgressCallback callback)
    : mCallback(callback), mReported(0), mFrom(0), mTo(0), mUnits(0), mDone(0), mNextReport(0) {}

ProgressMeter::~ProgressMeter() {
  ProgressMeter *self = this;
  // Clears the pointer only if it still names this meter, so a meter begun later stays active.
  sActive.compare_exchange_strong(self, nullptr);
}

ProgressMeter *ProgressMeter::Active() { return sActive.load(); }

void ProgressMeter::BeginPrepare(uint64_t prepareUnits, unsigned threads,
                                 uint64_t executeEstimate) {
  std::lock_guard<std::mutex> hold(mLock);
  // The threads share Prepare's work, so its time is its work over their number.
  double prepareTime = static_cast<double>(prepareUnits) / (threads ? threads : 1);
  double whole = prepareTime + static_cast<double>(executeEstimate);
  mFrom = mReported;
  // With 800 units on 4 threads and an estimate of 200, Prepare takes 200 of 400, so from 0 it
  // ends at 49.5.
  mTo = whole > 0 ? static_cast<float>(mFrom + (kExecuteEnd - mFrom) * prepareTime / whole) : mFrom;
  mUnits = prepareUnits;
  mDone = 0;
  mNextReport = 0;
  sActive = this;
}

void ProgressMeter::BeginExecute(uint64_t executeUnits) {
  {
    std::lock_guard<std::mutex> hold(mLock);
    mFrom = mReported > mTo ? mReported : mTo;
    mTo = kExecuteEnd;
    mUnits = executeUnits;
    mDone = 0;
    mNextReport = 0;
    sActive = this;
  }
  // Outside the block above, because Report takes mLock itself.
  Report(mFrom);
}

void ProgressMeter::End() {
  ProgressMeter *self = this;
  sActive.compare_exchange_strong(self, nullptr);
  Report(100.0f);
}

double ProgressMeter::Percent(uint64_t done) const {
  // Also keeps work beyond the plan from passing the phase's end.
  if (mUnits == 0 || done >= mUnits)
    return mTo;
  return mFrom + (mTo - mFrom) * static_cast<double>(done) / static_cast<double>(mUnits);
}

void ProgressMeter::Add(uint64_t units) {
  uint64_t done = mDone.fetch_add(units) + units;
  if (done < mNextReport.load())
    return;
  float percent;
  {
    std::lock_guard<std::mutex> hold(mLock);
    percent = static_cast<float>(Percent(mDone.load()));
    // The next report once the bar has risen by a step.
    double span = mTo - mFrom;
    // A span of 50 over 1000 units gives a step of 4 units.
    uint64_t step = span > 0 ? static_cast<uint64_t>(kReportStep / span * mUnits) : mUnits;
    mNextReport = done + (step ? step : 1);
  }
  Report(percent);
}

void ProgressMeter::Report(float percent) {
  std::lock_guard<std::mutex> hold(mLock);
  if (percent <= mReported && percent < 100.0f)
    return;
  if (percent > mReported)
    mReported = percent;
  // Called with mLock held, so the callback must not call back into Add or Report.
  if (mCallback)
    mCallback(mReported);
}

void note_work(uint64_t units) {
  tNoted += units;
  if (ProgressMeter *meter = sActive.load())
    meter->Add(units);
}

uint64_t thread_work_noted() { return tNoted; }

void note_rest_of_work(uint64_t planned, uint64_t before) {
  // The test below keeps the unsigned subtraction from wrapping when more was counted than
  // planned.
  uint64_t noted = tNoted - before;
  if (noted < planned)
    note_work(planned - noted);
}
