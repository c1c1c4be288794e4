// Batch engine: thread counts, chunking, the hand-over channels, reordering,
// and the rule that every input ends as exactly one record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "batch/budget.hpp"
#include "batch/channels.hpp"
#include "batch/image_buffers.hpp"
#include "batch/reorder.hpp"
#include "batch/runner.hpp"
#include "batch/thread_counts.hpp"
#include "core/error.hpp"
#include "integration/engine.hpp"
#include "integration/integrator_core.hpp"
#include "integration/small_detector.hpp"

namespace velquist::batch {
namespace {

// ---- thread counts ----

struct CountsCase {
  const char* name;
  // An empty optional means the caller gave no value and resolve_thread_counts must choose one.
  std::optional<std::size_t> workers, threads;
  std::size_t processors;
  std::size_t want_workers, want_threads;
  // When error is set, want_workers and want_threads are ignored.
  const char* error;  // nullptr: no error
};

class ThreadCountsTest : public ::testing::TestWithParam<CountsCase> {};

TEST_P(ThreadCountsTest, ResolvesOrRefuses) {
  const CountsCase& c = GetParam();
  // A refusal must be an InvalidValue carrying exactly this message. Any other exception type
  // escapes and fails the test.
  if (c.error) {
    try {
      resolve_thread_counts(c.workers, c.threads, c.processors);
      FAIL() << "expected " << c.error;
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    return;
  }
  const ThreadCounts r = resolve_thread_counts(c.workers, c.threads, c.processors);
  EXPECT_EQ(r.workers, c.want_workers);
  EXPECT_EQ(r.threads, c.want_threads);
}

// The default rows fit workers = max(1, processors / threads − 1) with two threads by default. For
// example, 16 processors give 16/2 − 1 = 7, 2 give 0 and so 1, and 16 with 4 threads gives 3.
// Given workers are kept even above the processor count. Zero threads is reported before zero
// workers, and workers are capped at 1024.
const CountsCase kCounts[] = {
    {"Default16", {}, {}, 16, 7, 2, nullptr},
    {"Default8", {}, {}, 8, 3, 2, nullptr},
    {"Default4", {}, {}, 4, 1, 2, nullptr},
    {"Default2", {}, {}, 2, 1, 2, nullptr},
    {"OneProcessor", {}, {}, 1, 1, 2, nullptr},
    {"UnknownProcessorsCountAsOne", {}, {}, 0, 1, 2, nullptr},
    {"Default16With4Threads", {}, 4, 16, 3, 4, nullptr},
    {"GivenWorkersUsedUnchanged", 40, 1, 2, 40, 1, nullptr},
    {"ZeroThreads", 3, 0, 8, 0, 0, "num_threads must be > 0"},
    {"ZeroWorkers", 0, 2, 8, 0, 0, "num_workers must be > 0"},
    {"BothZeroReportsThreads", 0, 0, 8, 0, 0, "num_threads must be > 0"},
    {"WorkersAtTheLimit", 1024, 1, 8, 1024, 1, nullptr},
    {"WorkersAboveTheLimit", 1025, 1, 8, 0, 0, "num_workers must be at most 1024"},
    {"AbsurdWorkers", std::size_t{1} << 62, 2, 8, 0, 0, "num_workers must be at most 1024"},
};
// Each case is named after its name field so failures point to the row.
INSTANTIATE_TEST_SUITE_P(Batch, ThreadCountsTest, ::testing::ValuesIn(kCounts),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Chunking, ConsecutiveChunksOfCeilingSize) {
  using R = std::vector<std::pair<std::size_t, std::size_t>>;
  // The chunk size is the ceiling of n / k. With 10 and 4 it is 3, giving four chunks with a short
  // last one. With 2 and 5 it is 1, giving only two chunks, fewer than asked for. Zero items give
  // no chunks.
  EXPECT_EQ(chunk_ranges(10, 4), (R{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
  EXPECT_EQ(chunk_ranges(9, 4), (R{{0, 3}, {3, 6}, {6, 9}}));
  EXPECT_EQ(chunk_ranges(2, 5), (R{{0, 1}, {1, 2}}));
  EXPECT_EQ(chunk_ranges(0, 3), R{});
}

// ---- channels ----

TEST(ResultChannelTest, ClosesWhenTheLastSenderIsGone) {
  auto [tx, rx] = ResultChannel<int>::open();
  auto tx2 = tx.clone();
  // The clone is moved into the thread and dropped when the thread body ends, so the channel has
  // two senders until then.
  std::thread t([s = std::move(tx2)]() mutable {
    s.send(1);
    s.send(2);
  });
  // Without dropping the original sender, recv would never return empty and the loop below would
  // not end.
  tx.reset();
  std::vector<int> got;
  while (auto v = rx.recv()) got.push_back(*v);
  t.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(ResultChannelTest, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = ResultChannel<int>::open();
  // send reports through its return value whether a receiver still exists.
  EXPECT_TRUE(tx.send(1));
  rx.reset();
  EXPECT_FALSE(tx.send(2));
}

TEST(WorkQueueTest, ReceiversDrainAClosedQueueInOrder) {
  // Capacity 3 lets all three pushes succeed with no one popping.
  auto [tx, rx] = WorkQueue<int>::open(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.push(i));
  // Closing the sending side still lets the receiver pop what is queued, then pop returns empty.
  tx.reset();
  std::vector<int> got;
  while (auto v = rx.pop()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(WorkQueueTest, AProducerWaitingForRoomLearnsThatNoReceiverIsLeft) {
  auto [tx, rx] = WorkQueue<int>::open(1);
  ASSERT_TRUE(tx.push(0));
  // second starts as true, so only a push that actually returned false passes the check.
  bool second = true;
  // The queue's single slot is already taken, so this push waits until rx.reset wakes it with
  // false.
  std::thread producer([&, s = std::move(tx)]() mutable { second = s.push(1); });  // blocks: queue full
  rx.reset();
  producer.join();
  EXPECT_FALSE(second);
}

TEST(WorkQueueTest, AWaitForAnAcceptedValueEndsWhenItArrivesOrTheQueueCloses) {
  auto [tx, rx] = WorkQueue<int>::open(2);
  const auto any = [](int) { return true; };
  std::thread producer([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.push(7);
    s.reset();
  });
  // pop_ready_for waits up to the timeout for a value the predicate accepts. The producer's 20 ms
  // delay makes the wait real.
  EXPECT_EQ(rx.pop_ready_for(std::chrono::seconds(60), any), 7);
  // Closed and empty: no waiting for the timeout.
  EXPECT_EQ(rx.pop_ready_for(std::chrono::seconds(600), any), std::nullopt);
  producer.join();
}

TEST(WorkQueueTest, ARefusedValueStaysForAReceiverThatTakesAnything) {
  auto [tx, rx] = WorkQueue<int>::open(2);
  // The clone is a second receiver on the same queue.
  WorkQueue<int>::Receiver other = rx.clone();
  std::optional<int> taken;
  std::thread taker([&] { taken = other.pop(); });
  std::thread refuser([&] {
    // This predicate refuses every value, so this receiver must come back empty after its 2 s.
    EXPECT_EQ(rx.pop_ready_for(std::chrono::seconds(2), [](int) { return false; }), std::nullopt);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // both wait (either order works)
  ASSERT_TRUE(tx.push(5));
  // Whichever receiver was woken, the one that takes anything gets the value.
  taker.join();
  refuser.join();
  EXPECT_EQ(taken, 5);
}

TEST(ReorderTest, HandsRecordsOutInInputOrder) {
  // Reorder keeps records that arrive early and releases them by index, starting at 0.
  Reorder r;
  auto rec = [](const char* name) { return BatchRecord::failed(name, "x"); };
  // accept returns the record only when its index is the next one due; otherwise it stores it.
  EXPECT_FALSE(r.accept(2, rec("c")));
  EXPECT_FALSE(r.accept(1, rec("b")));
  EXPECT_FALSE(r.take_ready());
  auto first = r.accept(0, rec("a"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename, "a");
  // take_ready releases stored records that have become due, one per call.
  EXPECT_EQ(r.take_ready()->filename, "b");
  EXPECT_EQ(r.take_ready()->filename, "c");
  EXPECT_FALSE(r.take_ready());
  // next_index is the count of records handed out: a, b and c.
  EXPECT_EQ(r.next_index(), 3u);
}

// ---- every input ends as one record ----

using integration::small_detector;

frame::Image image(std::size_t rows, std::size_t cols, const std::string& name) {
  frame::Image im;
  im.path = name;
  im.rows = rows;
  im.cols = cols;
  im.values.resize(rows * cols);
  // The pixel values 50 + fmod(0.37·p, 11) lie in [50, 61) and vary from pixel to pixel.
  for (std::size_t p = 0; p < im.values.size(); ++p) im.values[p] = 50.0 + std::fmod(0.37 * p, 11.0);
  return im;
}

// An in-memory image that keeps its own values alive.
ImageRef owned(frame::Image im) {
  // The ImageRef's slice points into the shared image, and kept is its owner, so the values live
  // as long as any copy of the ref.
  auto kept = std::make_shared<const frame::Image>(std::move(im));
  return ImageRef{kept->path, integration::slice_of(*kept), kept};
}

const Request kPattern = Request::pattern(20, false);

TEST(RunImages, AnEngineFailureFailsOnlyItsItem) {
  auto core = std::make_shared<integration::IntegratorCore>(small_detector());
  // The mask is 30 × 20, all zeros. It fits images 0 and 2 but not image 1, which has only 10
  // rows.
  auto m = std::make_shared<mask::Mask>();
  m->rows = 30;
  m->cols = 20;
  m->values.assign(600, 0);
  core->mask = m;
  const std::vector<ImageRef> images{owned(image(30, 20, "array[0]")), owned(image(10, 20, "array[1]")),
                                     owned(image(30, 20, "array[2]"))};
  // run_images gives one record per image, in input order, even when one of them fails.
  const auto records = run_images(*core, images, kPattern);
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i : {0u, 2u}) {
    ASSERT_TRUE(records[i].result) << i;
    const auto expected =
        std::get<integration::Result1d>(integration::integrate(*core, images[i].slice, kPattern));
    EXPECT_EQ(std::get<integration::Result1d>(*records[i].result).intensity, expected.intensity);
  }
  EXPECT_EQ(records[1].filename, "array[1]");
  EXPECT_FALSE(records[1].result);
  // The message names dim1 and compares the mask's 30 rows with the data's 10.
  EXPECT_EQ(records[1].error, "mask dim1 mismatch: mask = 30, data = 10");
}

std::vector<double> values_of(const ImageRef& ref) {
  // Copied frames are always stored as float64, whatever the source type.
  EXPECT_EQ(ref.slice.values.type(), lut::ValueType::Float64);
  const double* v = ref.slice.values.view().as<double>();
  return std::vector<double>(v, v + ref.slice.values.size());
}

// A frame of 4 MiB or more goes into its reused buffer by streaming stores:
// every value arrives, whatever the source's alignment and a tail that is
// not a whole number of store blocks.
TEST(ImageBuffers, ALargeFrameIsCopiedWholeIntoItsReusedBuffer) {
  auto buffers = ImageBuffers::create(1);
  // 1031 × 517 = 533027 doubles, which is 4264216 bytes, just over 4 MiB. The odd count leaves a
  // tail that does not fill a whole block.
  const std::size_t rows = 1031, cols = 517;  // 4.07 MiB, an odd count
  // One extra element lets the shifted span start one double past the aligned one, with the same
  // length.
  std::vector<double> source(rows * cols + 1);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = 0.5 * static_cast<double>(i) - 7.0;
  const std::span<const double> aligned(source.data(), rows * cols), shifted(source.data() + 1, rows * cols);
  const double* buffer = nullptr;
  {
    ImageRef first = buffers->copy("a", {aligned, rows, cols});
    EXPECT_EQ(values_of(first), std::vector<double>(aligned.begin(), aligned.end()));
    // The buffer address is kept while first is alive, so that reuse can be checked after first is
    // gone.
    buffer = first.slice.values.view().as<double>();
  }
  const std::vector<double> want(shifted.begin(), shifted.end());
  ImageRef again = buffers->copy("b", {shifted, rows, cols});
  // The same address shows that first's buffer went back to the pool when first ended and was
  // handed out again.
  EXPECT_EQ(again.slice.values.view().as<double>(), buffer);
  // The copy already holds the values, so changing the source afterwards must not show in it.
  source[1] = 1e300;  // the producer refills its buffer
  EXPECT_EQ(values_of(again), want);
}

TEST(ImageBuffers, ACopyIsPrivateAndItsBufferServesTheNextCopy) {
  auto buffers = ImageBuffers::create(1);
  std::vector<double> source{1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  const double* first_buffer = nullptr;
  {
    ImageRef copy = buffers->copy("iter[0]", {source, 2, 3});
    source[0] = -1.0;  // the producer refills its buffer
    EXPECT_EQ(values_of(copy), (std::vector<double>{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
    EXPECT_EQ(copy.name, "iter[0]");
    first_buffer = copy.slice.values.view().as<double>();
    // While the copy is alive its buffer is in use; it becomes idle only when the copy ends at the
    // brace.
    EXPECT_EQ(buffers->idle(), 0u);
  }
  EXPECT_EQ(buffers->idle(), 1u);
  // A smaller 2 × 2 frame reuses the larger buffer. The -1.0 shows that the values are copied
  // afresh from the changed source.
  ImageRef again = buffers->copy("iter[1]", {std::span<const double>(source).first(4), 2, 2});
  EXPECT_EQ(again.slice.values.view().as<double>(), first_buffer);
  EXPECT_EQ(values_of(again), (std::vector<double>{-1.0, 2.0, 3.0, 4.0}));
  // Values of another type are copied as doubles.
  const std::vector<std::uint32_t> counts{7, 4000000000u, 0, 65535};
  ImageRef wide = buffers->copy("iter[2]", {{counts.data(), counts.size()}, 2, 2});
  EXPECT_EQ(values_of(wide), (std::vector<double>{7.0, 4000000000.0, 0.0, 65535.0}));
  {
    // Only `kept` idle buffers stay; the pool outlives its owner's handle.
    ImageRef a = buffers->copy("a", {source, 2, 3});
    ImageRef b = buffers->copy("b", {source, 2, 3});
    // The pool handle is dropped while a and b are still alive. The refs keep the pool alive until
    // they end at the closing brace.
    buffers.reset();
  }
}

TEST(ImageBuffers, IdleBuffersStayWithinTheirCountAndBytes) {
  const std::vector<double> source(6, 1.0);
  auto release_three = [&](ImageBuffers& buffers) {
    ImageRef a = buffers.copy("a", {source, 2, 3});
    ImageRef b = buffers.copy("b", {source, 2, 3});
    ImageRef c = buffers.copy("c", {source, 2, 3});
  };
  // The byte limit equals two 6-double frames, so only two of the three released buffers stay
  // idle.
  auto by_bytes = ImageBuffers::create(5, 2 * 6 * sizeof(double));
  release_three(*by_bytes);
  EXPECT_EQ(by_bytes->idle(), 2u);
  auto by_count = ImageBuffers::create(1);
  release_three(*by_count);
  EXPECT_EQ(by_count->idle(), 1u);
  // keep raises the idle count to 3, so all three buffers stay.
  by_count->keep(3);  // a stream that holds more images at once
  release_three(*by_count);
  EXPECT_EQ(by_count->idle(), 3u);
  by_count->keep(2);  // never lowered
  release_three(*by_count);
  EXPECT_EQ(by_count->idle(), 3u);
  // shared() returns the same pool object on every call.
  EXPECT_EQ(ImageBuffers::shared(), ImageBuffers::shared());
}

// A series longer than one group, in two shapes and with distinct values,
// through every in-memory route: each record must be its image's single
// integration to the bit, in its own slot.
struct SeriesRoute {
  const char* name;
  // run takes the images by value so that the stream routes can move them into the workers.
  std::function<std::vector<BatchRecord>(const CoreHandle&, std::vector<ImageRef>, const Request&)> run;
};

std::vector<BatchRecord> collect(ResultReceiver results, std::size_t n) {
  // Records are placed by message index, since messages may arrive in any order. at() throws on an
  // index outside the series.
  std::vector<BatchRecord> out(n);
  while (auto m = results.recv()) out.at(m->index) = std::move(m->record);
  return out;
}

class InMemorySeries : public ::testing::TestWithParam<SeriesRoute> {};

TEST_P(InMemorySeries, EveryRecordIsItsImageAlone) {
  auto core = std::make_shared<integration::IntegratorCore>(small_detector());
  std::vector<ImageRef> images;
  // 2 · kSeriesImages + 3 fills two groups and leaves a partial third.
  const std::size_t n = 2 * kSeriesImages + 3;
  for (std::size_t i = 0; i < n; ++i) {
    // One image in five has 14 rows instead of 12, so shapes change within a group. Scaling by 1 +
    // 0.01·i makes every image differ, so a record placed in the wrong slot would fail to match.
    frame::Image im = image(i % 5 == 3 ? 14 : 12, 9, "array[" + std::to_string(i) + "]");
    for (double& v : im.values) v *= 1.0 + 0.01 * static_cast<double>(i);
    images.push_back(owned(std::move(im)));
  }
  // The three requests are a plain pattern, a pattern with Spread output (which fills
  // azimuthal_std) and a cake. The cake results are compared as Result2d.
  for (const Request& request : {kPattern, Request::pattern(7, true, integration::Output::Spread),
                                 Request::of_cake(8, 6, true)}) {
    const auto records = GetParam().run(core, images, request);
    ASSERT_EQ(records.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(records[i].result) << i << ": " << records[i].error.value_or("");
      EXPECT_EQ(records[i].filename, images[i].name);
      const integration::Outcome alone = integration::integrate(*core, images[i].slice, request);
      if (request.cake) {
        EXPECT_EQ(std::get<integration::Result2d>(*records[i].result).intensity,
                  std::get<integration::Result2d>(alone).intensity)
            << i;
      } else {
        const auto& got = std::get<integration::Result1d>(*records[i].result);
        const auto& want = std::get<integration::Result1d>(alone);
        EXPECT_EQ(got.intensity, want.intensity) << i;
        EXPECT_EQ(got.azimuthal_std, want.azimuthal_std) << i;
      }
    }
  }
  // Once every route has finished, no worker may still hold a reference to the core.
  EXPECT_EQ(core.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Batch, InMemorySeries,
    ::testing::Values(
        SeriesRoute{"ListMode",
                    [](const CoreHandle& core, std::vector<ImageRef> images, const Request& r) {
                      return run_images(*core, images, r);
                    }},
        SeriesRoute{"Stream1d",
                    [](const CoreHandle& core, std::vector<ImageRef> images, const Request& r) {
                      const std::size_t n = images.size();
                      // n is taken before the images are moved into the stream.
                      return collect(stream_images_1d(core, std::move(images), r), n);
                    }},
        SeriesRoute{"QueueWorkers",
                    [](const CoreHandle& core, std::vector<ImageRef> images, const Request& r) {
                      const std::size_t n = images.size();
                      // Two queue workers with one thread each.
                      return collect(stream_images_queued(core, std::move(images), r, ThreadCounts{2, 1}), n);
                    }}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(RunPaths, AWorkerWithoutAPoolFailsEachOfItsItems) {
  auto core = std::make_shared<integration::IntegratorCore>(small_detector());
  const std::vector<std::string> paths{"a.tif", "b.tif", "c.tif"};
  ::testing::internal::CaptureStderr();
  // With 5000 threads per worker, building the pool fails, as the expected error shows. The
  // failure must still end as one error record per path.
  const auto records = run_paths(core, paths, kPattern, ThreadCounts{2, 5000});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].filename, paths[i]);
    EXPECT_EQ(records[i].error, "failed to build thread pool");
  }
  // Two chunk workers cover the three paths, and each writes this line once.
  EXPECT_EQ(err, "Worker thread panicked\nWorker thread panicked\n");  // one line per chunk worker
  EXPECT_EQ(core.use_count(), 1);  // no handle outlives a list-mode call
}

TEST(RunPaths, WorkerPoolsAreReusedAcrossCalls) {
  // A fresh oneTBB arena per worker per call costs memory that oneTBB never
  // gives back; repeated calls must reuse the arenas of earlier ones.
  auto core = std::make_shared<integration::IntegratorCore>(small_detector());
  const std::vector<std::string> paths{"a.tif", "b.tif", "c.tif"};
  // The counter is global, so only the increase during this test is compared.
  const std::size_t created = core::arena_cache_stats().created;
  for (int call = 0; call < 200; ++call) {
    // Three workers with two threads each, over 200 calls.
    const auto records = run_paths(core, paths, kPattern, ThreadCounts{3, 2});
    ASSERT_EQ(records.size(), 3u);
  }
  // At most one arena per worker that ever ran at the same time as others.
  EXPECT_LE(core::arena_cache_stats().created - created, 3u);
}

TEST(StreamQueue, EveryQueuedItemYieldsOneMessage) {
  auto core = std::make_shared<integration::IntegratorCore>(small_detector());
  auto [tx, rx] = open_work_queue(2);
  ResultReceiver results = start_queue_workers(core, std::move(rx), kPattern, {2, 1});
  // The three kinds of work item are an in-memory image, a file path and an error notice passed on
  // from the producer. Each must yield exactly one message.
  ASSERT_TRUE(tx.push(WorkItem{0, image(12, 9, "iter[0]")}));
  ASSERT_TRUE(tx.push(WorkItem{1, FilePath{"missing.tif"}}));
  ASSERT_TRUE(tx.push(WorkItem{2, ErrorNotice{"iter[2]", "error: ValueError: boom"}}));
  tx.reset();
  Reorder order;
  std::vector<BatchRecord> got;
  while (auto m = results.recv()) {
    // Messages may arrive in any order. accept releases a record at once when it is due, and
    // take_ready then releases any stored ones that follow it.
    if (auto r = order.accept(m->index, std::move(m->record))) got.push_back(std::move(*r));
    while (auto r = order.take_ready()) got.push_back(std::move(*r));
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].result);
  EXPECT_EQ(got[1].filename, "missing.tif");
  // A missing file ends as an error record carrying the operating system's message.
  EXPECT_EQ(got[1].error, "No such file or directory (os error 2)");
  EXPECT_EQ(got[2].filename, "iter[2]");
  EXPECT_EQ(got[2].error, "error: ValueError: boom");
  // The channel closes only after every worker has let go of the core.
  EXPECT_EQ(core.use_count(), 1);
}

// ---- groups of queued images ----

std::vector<std::size_t> indices(const std::vector<WorkItem>& group) {
  std::vector<std::size_t> out;
  for (const WorkItem& item : group) out.push_back(item.index);
  return out;
}

TEST(TakeGroup, WaitsForImagesThatKeepArrivingUntilTheGroupIsFull) {
  auto [tx, rx] = open_work_queue(1);  // room for two: the group must wait for the rest
  std::thread producer([s = std::move(tx)]() mutable {
    // Items 1 to kSeriesImages + 2 arrive 1 ms apart, so the group cannot fill from what is
    // already queued.
    for (std::size_t i = 1; i <= kSeriesImages + 2; ++i) {
      s.push(WorkItem{i, owned(image(4, 3, "iter"))});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // take_group starts from item 0 and keeps taking queued images. The 60 s patience is long enough
  // that the group must reach kSeriesImages before it ends.
  const auto group = take_group(WorkItem{0, owned(image(4, 3, "iter"))}, rx, std::chrono::seconds(60));
  std::vector<std::size_t> want(kSeriesImages);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(indices(group), want);
  // The first item not taken, index kSeriesImages, is still at the head of the queue.
  EXPECT_EQ(rx.pop()->index, kSeriesImages);  // the rest stays queued, in order
  producer.join();
}

TEST(TakeGroup, EndsAtOnceWhenTheQueueClosesOrHoldsAnotherKind) {
  {
    auto [tx, rx] = open_work_queue(4);
    ASSERT_TRUE(tx.push(WorkItem{1, owned(image(4, 3, "iter"))}));
    tx.reset();
    // The queue is closed after item 1, so the group ends with {0, 1} without waiting out the
    // hour.
    EXPECT_EQ(indices(take_group(WorkItem{0, owned(image(4, 3, "iter"))}, rx, std::chrono::hours(1))),
              (std::vector<std::size_t>{0, 1}));
  }
  auto [tx, rx] = open_work_queue(4);
  ASSERT_TRUE(tx.push(WorkItem{1, owned(image(4, 3, "iter"))}));
  ASSERT_TRUE(tx.push(WorkItem{2, FilePath{"a.tif"}}));
  ASSERT_TRUE(tx.push(WorkItem{3, owned(image(4, 3, "iter"))}));
  // Item 2 is a path, so the group stops before it even though item 3 is queued behind it.
  EXPECT_EQ(indices(take_group(WorkItem{0, owned(image(4, 3, "iter"))}, rx, std::chrono::hours(1))),
            (std::vector<std::size_t>{0, 1}));
  // A path starts no group, and without patience a group is what is queued.
  EXPECT_EQ(indices(take_group(*rx.pop(), rx, std::chrono::hours(1))), (std::vector<std::size_t>{2}));
  // The queue is empty here, and with zero patience the group is item 3 alone.
  EXPECT_EQ(indices(take_group(*rx.pop(), rx, std::chrono::nanoseconds(0))), (std::vector<std::size_t>{3}));
}

TEST(TakeGroup, PatienceIsThePreviousGroupsTimeWithinATenthOfASecond) {
  using std::chrono::milliseconds;
  // The cases fit the previous duration clamped to between 0 and 100 ms: 7 ms stays 7, −1 ms
  // becomes 0 and 5 s becomes 100 ms.
  EXPECT_EQ(group_patience(milliseconds(7)), milliseconds(7));
  EXPECT_EQ(group_patience(milliseconds(-1)), milliseconds(0));
  EXPECT_EQ(group_patience(std::chrono::seconds(5)), milliseconds(100));
}

// A borrowed image whose owner follows its result reaches the consumer with
// the message; any other owner is released by the worker once the item is
// done, so that a copy's buffer serves the next copy at once.
TEST(StreamQueue, AnOwnerThatFollowsTheResultTravelsWithItsMessage) {
  auto core = std::make_shared<integration::IntegratorCore>(small_detector());
  auto [tx, rx] = open_work_queue(1);
  ResultReceiver results = start_queue_workers(core, std::move(rx), kPattern, {1, 1});
  ImageRef borrowed = owned(image(12, 9, "iter[0]"));
  // This flag makes the worker pass the image's owner along in the result message.
  borrowed.owner_follows_result = true;
  const std::weak_ptr<const void> borrowed_owner = borrowed.owner;
  ImageRef copied = owned(image(12, 9, "iter[1]"));
  const std::weak_ptr<const void> copied_owner = copied.owner;
  ASSERT_TRUE(tx.push(WorkItem{0, std::move(borrowed)}));
  ASSERT_TRUE(tx.push(WorkItem{1, std::move(copied)}));
  tx.reset();
  std::vector<Message> got;
  while (auto m = results.recv()) got.push_back(std::move(*m));
  ASSERT_EQ(got.size(), 2u);
  std::sort(got.begin(), got.end(), [](const Message& a, const Message& b) { return a.index < b.index; });
  ASSERT_TRUE(got[0].record.result);
  // The borrowed image's owner rides in its message, while the copied one's message carries none
  // and its owner is already released.
  EXPECT_EQ(got[0].input, borrowed_owner.lock());
  EXPECT_EQ(got[1].input, nullptr);
  EXPECT_TRUE(copied_owner.expired());
  got.clear();
  // After the local ref was moved into the queue, the message held the last reference, so clearing
  // the messages frees the owner.
  EXPECT_TRUE(borrowed_owner.expired());
}

// ---- back-pressure ----

TEST(BudgetTest, ATakerWaitsUntilACreditComesBack) {
  // Two credits: take blocks when none are left, and a Credit gives its credit back when
  // destroyed.
  Budget budget(2);
  auto a = budget.take();
  auto b = budget.take();
  std::atomic<bool> got{false};
  std::thread taker([&] {
    auto c = budget.take();
    got = true;
  });
  // 50 ms gives the taker time to reach the blocking take.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  { Budget::Credit back = std::move(a); }
  taker.join();
  EXPECT_TRUE(got);
}

// Workers let go of the core on their own threads after the receiver is dropped, so this polls
// every 5 ms for up to 60 s.
void wait_for_sole_owner(const CoreHandle& core) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (core.use_count() > 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "worker threads did not end";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A consumer that keeps every result it got (as the iterator's reorder buffer
// does while it waits for an earlier one) holds the workers back once each
// has spent its budget; dropping the receiver and the kept results ends them.
struct BoundedStreamCase {
  const char* name;
  ResultReceiver (*start)(const CoreHandle&, std::size_t n, ThreadCounts);
};

class BoundedStream : public ::testing::TestWithParam<BoundedStreamCase> {};

TEST_P(BoundedStream, ASlowConsumerHoldsTheWorkersBack) {
  auto core = std::make_shared<integration::IntegratorCore>(small_detector());
  const ThreadCounts counts{2, 1};
  ResultReceiver results = GetParam().start(core, 40, counts);
  std::vector<Message> kept;
  // This receives exactly each worker's full budget of results, kResultsPerWorker per worker.
  for (std::size_t i = 0; i < counts.workers * kResultsPerWorker; ++i) {
    auto m = results.recv();
    ASSERT_TRUE(m);
    kept.push_back(std::move(*m));
  }
  bool closed = false;
  // No message arrives within 200 ms, and closed stays false. This shows the workers are blocked,
  // not finished.
  EXPECT_FALSE(results.recv_for(std::chrono::milliseconds(200), closed));  // every worker waits
  EXPECT_FALSE(closed);
  // What waits for the consumer are results just ahead of it in input
  // order (each worker's sent ones and the group it holds: a queue worker
  // takes up to kSeriesImages queued images at once), so the bound holds no
  // worker back while the consumer keeps up.
  for (const Message& m : kept) EXPECT_LT(m.index, counts.workers * (kResultsPerWorker + kSeriesImages));
  // Dropping the receiver and the kept messages returns the credits, so the blocked workers can
  // end.
  results.reset();
  kept.clear();
  wait_for_sole_owner(core);
}

TEST_P(BoundedStream, AConsumerThatKeepsUpGetsEverything) {
  auto core = std::make_shared<integration::IntegratorCore>(small_detector());
  ResultReceiver results = GetParam().start(core, 40, ThreadCounts{2, 1});
  std::vector<bool> seen(40, false);
  while (auto m = results.recv()) seen.at(m->index) = true;
  // Each of the 40 indices is seen, so no input was lost.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 40);
  EXPECT_EQ(core.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Batch, BoundedStream,
    ::testing::Values(
        BoundedStreamCase{"QueueWorkers",
                          [](const CoreHandle& core, std::size_t n, ThreadCounts counts) {
                            std::vector<ImageRef> images;
                            for (std::size_t i = 0; i < n; ++i) images.push_back(owned(image(12, 9, "array")));
                            // Queue workers run over 40 images of the same shape with a cake
                            // request.
                            return stream_images_queued(core, std::move(images), Request::of_cake(8, 6, false), counts);
                          }},
        BoundedStreamCase{"ChunkWorkers",
                          [](const CoreHandle& core, std::size_t n, ThreadCounts counts) {
                            // Chunk workers run over 40 missing paths. Each ends as an error
                            // record, and these are bounded just like results.
                            const std::vector<std::string> paths(n, "missing.tif");
                            return stream_paths(core, paths, kPattern, counts);
                          }}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace velquist::batch
