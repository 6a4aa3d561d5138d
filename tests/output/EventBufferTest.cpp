#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "receiver/output/EventBuffer.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"

using namespace korvex;
using korvex::test::readFile;
using korvex::test::ScopedCwd;
using korvex::test::TempDir;
using korvex::test::waitUntil;
using korvex::test::writeFile;
namespace fs = std::filesystem;

namespace {

const std::string kLine = "5011 00A1 1800A1113001003 16/03/2024 07:04:09 15/03 08:05\r\n";
const std::string kStored = kLine.substr(0, kLine.size() - 2);  // as read back after a restart

// Every test runs in a fresh program folder.
class EventBufferTest : public ::testing::Test {
  protected:
    TempDir dir;
    ScopedCwd cwd{dir.path()};

    static fs::path folder(const std::string& name = "eventos") {
        return fs::path("Database") / name;
    }

    static void put(const std::string& fileName, const std::string& bytes,
                    const std::string& name = "eventos") {
        fs::create_directories(folder(name));
        writeFile(folder(name) / fileName, bytes);
    }

    // Every file name of the folder.
    static std::set<std::string> files(const std::string& name = "eventos") {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder(name), ec))
            out.insert(e.path().filename().string());
        return out;
    }

    // The event file names of the folder (without the delivered-journals).
    static std::set<std::string> eveFiles(const std::string& name = "eventos") {
        std::set<std::string> out;
        for (const auto& f : files(name))
            if (fs::path(f).extension() == ".eve") out.insert(f);
        return out;
    }

    static std::string line(int i) { return "event " + std::to_string(i) + "\r\n"; }

    // Takes every pending entry in order and marks it delivered; returns their numbers.
    static std::vector<int> drain(EventBuffer& b) {
        std::vector<int> numbers;
        while (auto e = b.NextPending()) {
            numbers.push_back(e->number);
            b.MarkDelivered(*e);
        }
        return numbers;
    }

    static std::vector<OneEvent> snapshot(const EventBuffer& b) {
        std::vector<OneEvent> out;
        b.Snapshot(out);
        return out;
    }
};

}  // namespace

TEST_F(EventBufferTest, CreatesItsFolderWhenMissing) {
    EventBuffer b("eventos");
    EXPECT_EQ(b.Name(), "eventos");
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_FALSE(b.NextPending());
    EXPECT_EQ(b.NextNumber(), 0);
}

TEST_F(EventBufferTest, AddWritesTheLineAndAnEmptySecondLine) {
    EventBuffer b("eventos");
    EXPECT_TRUE(b.Add(kLine));
    EXPECT_EQ(readFile(folder() / "0.eve"), kLine + "\r\n");
    auto e = b.NextPending();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->number, 0);
    EXPECT_FALSE(e->delivered);
    EXPECT_EQ(e->text, kLine);  // in memory the line keeps its CR LF

    EventBuffer reloaded("eventos");
    auto r = reloaded.NextPending();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, kStored);  // only the first line, without its end
}

TEST_F(EventBufferTest, LoadsInNumberOrderAndContinuesAboveTheLargest) {
    put("7.eve", "seven\r\n\r\n");
    put("12.eve", "twelve\r\n\r\n");
    put("9.eve", "nine\r\n\r\n");
    put("abc.eve", "not a number\r\n");
    put("5.eve", "");
    EventBuffer b("eventos");

    auto s = snapshot(b);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].text, "seven");
    EXPECT_EQ(s[1].text, "nine");
    EXPECT_EQ(s[2].text, "twelve");
    EXPECT_EQ(drain(b), (std::vector<int>{7, 9, 12}));

    b.Add(line(13));
    EXPECT_EQ(files(), (std::set<std::string>{"13.eve", "5.eve", "abc.eve"}));
    EXPECT_EQ(readFile(folder() / "5.eve"), "");
    EXPECT_EQ(readFile(folder() / "abc.eve"), "not a number\r\n");
}

TEST_F(EventBufferTest, OddFilesAreSkippedAndLeftInPlace) {
    struct Case {
        const char* name;
        std::string bytes;
        bool loads;
    } cases[] = {
        {"abc.eve", "x\r\n", false},
        {"5.eve", "", false},                             // no line at all
        {"99999999999.eve", "too large\r\n", false},      // not a 32-bit number
        {"2147483648.eve", "just too large\r\n", false},  //
        {"1a.eve", "x\r\n", false},
        {".eve", "x\r\n", false},
        {"-.eve", "x\r\n", false},
        {"3.eve.tmp", "x\r\n", false},  // not an event file name
        {"4.txt", "x\r\n", false},
        {"6.eve", std::string("\x00\x01\xFF\x80 bin\nrest", 13), true},  // any bytes load
        {"8.eve", "only line without end", true},
        {"10.eve", "\r\n", true},  // one empty line
        {"11.eve", "lf only\nsecond", true},
    };
    for (const auto& c : cases) put(c.name, c.bytes);
    fs::create_directories(folder() / "20.eve");  // a folder with an event's name

    EventBuffer b("eventos");
    std::map<int, std::string> loaded;
    for (const auto& e : snapshot(b)) loaded[e.number] = e.text;
    EXPECT_EQ(loaded, (std::map<int, std::string>{{6, std::string("\x00\x01\xFF\x80 bin", 8)},
                                                  {8, "only line without end"},
                                                  {10, ""},
                                                  {11, "lf only"}}));
    // Nothing was removed or rewritten; the next number is above the largest loaded one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readFile(folder() / c.name), c.bytes);
    }
    EXPECT_EQ(b.NextNumber(), 12);
}

TEST_F(EventBufferTest, TemporaryFilesOfACrashedWriterAreRemovedNotLoaded) {
    put("3.eve", "stored\r\n\r\n");
    put("4.eve.tmp1", "half");                                       // another process
    put("5.eve.tmp" + std::to_string(::getpid()), "being written");  // this process
    put("notes.tmp1", "not ours");
    EventBuffer b("eventos");
    EXPECT_EQ(snapshot(b).size(), 1u);
    EXPECT_EQ(files(), (std::set<std::string>{"3.eve", "5.eve.tmp" + std::to_string(::getpid()),
                                              "notes.tmp1"}));
}

TEST_F(EventBufferTest, TrimKeepsTwoHundredWithPendingEntriesAlways) {
    EventBuffer b("eventos", Durability::None);
    for (int i = 0; i < 250; ++i) b.Add(line(i));
    for (int i = 0; i < 60; ++i) b.MarkDelivered(*b.NextPending());

    b.Add(line(250));
    auto s = snapshot(b);
    ASSERT_EQ(s.size(), 201u);
    // The first 50 delivered entries went; the other 10 delivered ones stay for the window.
    EXPECT_EQ(s.front().number, 50);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(s[i].delivered) << i;
    EXPECT_FALSE(s[10].delivered);
    EXPECT_EQ(s[10].number, 60);
    EXPECT_EQ(s.back().number, 250);
    EXPECT_EQ(b.NextPending()->number, 60);
}

TEST_F(EventBufferTest, TrimNeverDropsPendingEntries) {
    EventBuffer b("eventos", Durability::None);
    for (int i = 0; i < 250; ++i) b.Add(line(i));
    b.Add(line(250));
    EXPECT_EQ(snapshot(b).size(), 251u);

    // Deliver a few in the middle: all go at the next Add, the list stays above 200.
    for (int n : {100, 101, 102}) b.MarkDelivered(OneEvent{n, false, {}});
    b.Add(line(251));
    auto s = snapshot(b);
    EXPECT_EQ(s.size(), 249u);
    for (const auto& e : s) EXPECT_FALSE(e.delivered) << e.number;
    EXPECT_EQ(files().size(), 249u);
}

TEST_F(EventBufferTest, MarkDeliveredOnlyTouchesAnUndeliveredEntry) {
    EventBuffer b("eventos");
    b.Add(line(0));
    b.Add(line(1));

    b.MarkDelivered(OneEvent{7, false, {}});  // not in the list
    EXPECT_EQ(files(), (std::set<std::string>{"0.eve", "1.eve"}));

    b.MarkDelivered(*b.NextPending());
    EXPECT_EQ(files(), (std::set<std::string>{"1.eve"}));

    // Already delivered: a file of that name (put back by hand) is not deleted.
    put("0.eve", "by hand\r\n");
    b.MarkDelivered(OneEvent{0, false, {}});
    EXPECT_EQ(files(), (std::set<std::string>{"0.eve", "1.eve"}));
    EXPECT_EQ(b.NextPending()->number, 1);
}

TEST_F(EventBufferTest, EntryLoadedFromANonCanonicalNameDeletesThatFile) {
    put("007.eve", "a\r\n");
    put("7.eve", "b\r\n");
    EventBuffer b("eventos");
    EXPECT_EQ(drain(b), (std::vector<int>{7, 7}));
    EXPECT_TRUE(files().empty());
}

TEST_F(EventBufferTest, DeliverAllEmptiesTheFolderAndKeepsTheList) {
    put("abc.eve", "x\r\n");
    put("notes.txt", "kept");
    EventBuffer b("eventos");
    for (int i = 0; i < 5; ++i) b.Add(line(i));

    b.DeliverAll();
    EXPECT_EQ(files(), (std::set<std::string>{"notes.txt"}));
    auto s = snapshot(b);
    ASSERT_EQ(s.size(), 5u);
    for (const auto& e : s) EXPECT_TRUE(e.delivered);
    EXPECT_FALSE(b.NextPending());

    b.Add(line(5));
    EXPECT_EQ(b.NextPending()->number, 5);
}

TEST_F(EventBufferTest, SnapshotAppendsCopies) {
    EventBuffer b("eventos");
    b.Add(line(0));
    std::vector<OneEvent> out{OneEvent{-1, true, "earlier"}};
    b.Snapshot(out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].text, "earlier");
    EXPECT_EQ(out[1].text, line(0));
    out[1].delivered = true;
    EXPECT_FALSE(snapshot(b)[0].delivered);
}

TEST_F(EventBufferTest, NumbersWrapToZeroWithoutTouchingStoredEvents) {
    put("2147483647.eve", "last\r\n");
    put("0.eve", "zero\r\n");
    put("1.eve", "one\r\n");
    put("2.eve", "");  // left by someone: neither loaded nor overwritten
    EventBuffer b("eventos");
    EXPECT_EQ(b.NextNumber(), 0);

    b.Add(line(100));
    auto s = snapshot(b);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s.back().number, 3);
    EXPECT_EQ(readFile(folder() / "0.eve"), "zero\r\n");
    EXPECT_EQ(readFile(folder() / "1.eve"), "one\r\n");
    EXPECT_EQ(readFile(folder() / "2.eve"), "");
    EXPECT_EQ(readFile(folder() / "3.eve"), line(100) + "\r\n");
    EXPECT_EQ(drain(b), (std::vector<int>{0, 1, 2147483647, 3}));
}

TEST_F(EventBufferTest, AddToFolderWritesAboveTheLargestNumber) {
    put("3.eve", "x\r\n", "10.0.0.2");
    put("10.eve", "x\r\n", "10.0.0.2");
    EXPECT_TRUE(EventBuffer::AddToFolder("10.0.0.2", kLine));
    EXPECT_EQ(readFile(folder("10.0.0.2") / "11.eve"), kLine + "\r\n");

    fs::create_directories(folder("10.0.0.3"));
    EXPECT_TRUE(EventBuffer::AddToFolder("10.0.0.3", kLine));
    EXPECT_EQ(files("10.0.0.3"), (std::set<std::string>{"0.eve"}));

    put("abc.eve", "x\r\n", "10.0.0.4");  // counts as number 0
    EXPECT_TRUE(EventBuffer::AddToFolder("10.0.0.4", kLine));
    EXPECT_EQ(files("10.0.0.4"), (std::set<std::string>{"abc.eve", "1.eve"}));

    put("2147483647.eve", "x\r\n", "10.0.0.5");
    put("0.eve", "x\r\n", "10.0.0.5");
    EXPECT_TRUE(EventBuffer::AddToFolder("10.0.0.5", kLine));
    EXPECT_EQ(readFile(folder("10.0.0.5") / "1.eve"), kLine + "\r\n");

    // A name in a delivered-journal counts as taken (loading would skip that file).
    put("3.eve", "x\r\n", "10.0.0.7");
    put(EventBuffer::kJournalNames[1], "20.eve\n", "10.0.0.7");
    EXPECT_TRUE(EventBuffer::AddToFolder("10.0.0.7", kLine));
    EXPECT_EQ(eveFiles("10.0.0.7"), (std::set<std::string>{"3.eve", "21.eve"}));

    // A missing folder is not created.
    EXPECT_FALSE(EventBuffer::AddToFolder("10.0.0.6", kLine));
    EXPECT_FALSE(fs::exists(folder("10.0.0.6")));

    // The folder's buffer sees them in order after loading.
    EventBuffer peer("10.0.0.2");
    EXPECT_EQ(drain(peer), (std::vector<int>{3, 10, 11}));
}

TEST_F(EventBufferTest, AddToFolderStopsAtAThousandFiles) {
    fs::create_directories(folder("10.0.0.9"));
    for (int i = 0; i < 999; ++i) writeFile(folder("10.0.0.9") / (std::to_string(i) + ".eve"), "x");
    EXPECT_TRUE(EventBuffer::AddToFolder("10.0.0.9", kLine));  // the thousandth
    EXPECT_TRUE(fs::exists(folder("10.0.0.9") / "999.eve"));
    EXPECT_FALSE(EventBuffer::AddToFolder("10.0.0.9", kLine));
    EXPECT_EQ(files("10.0.0.9").size(), 1000u);
}

TEST_F(EventBufferTest, UnwritableFolderKeepsEventsInMemory) {
    // Running as root ignores permissions; a file where the folder should be blocks every
    // write just the same.
    fs::create_directories("Database");
    writeFile(folder(), "a file, not a folder");
    EventBuffer b("eventos");
    EXPECT_FALSE(b.Add(line(0)));
    EXPECT_FALSE(b.Add(line(1)));
    EXPECT_EQ(b.FailedWrites(), 2u);
    EXPECT_EQ(drain(b), (std::vector<int>{0, 1}));  // still delivered
    b.DeliverAll();
    EXPECT_EQ(readFile(folder()), "a file, not a folder");
    EXPECT_FALSE(EventBuffer::AddToFolder("eventos", kLine));
}

TEST_F(EventBufferTest, MissingDatabaseFolderIsCreated) {
    EventBuffer b("10.1.2.3");
    EXPECT_TRUE(b.Add(line(0)));
    EXPECT_TRUE(fs::exists(folder("10.1.2.3") / "0.eve"));
}

TEST_F(EventBufferTest, ReadOnlyFolderKeepsWorking) {
    if (::geteuid() == 0) GTEST_SKIP() << "running as root: permissions are not enforced";
    put("1.eve", "stored\r\n");
    fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec);
    EventBuffer b("eventos");
    EXPECT_FALSE(b.Add(line(2)));
    EXPECT_EQ(drain(b), (std::vector<int>{1, 2}));
    EXPECT_EQ(readFile(folder() / "1.eve"), "stored\r\n");
}

// A full disk: the file size limit makes every write fail the way ENOSPC does (the write
// call fails after the file was created), and nothing stored earlier may suffer.
TEST_F(EventBufferTest, FullDiskLosesNoStoredEvent) {
    EventBuffer b("eventos");
    b.Add(line(0));
    b.Add(line(1));

    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit full = old;
    full.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    bool stored2 = b.Add(line(2));
    bool toFolder = EventBuffer::AddToFolder("eventos", kLine);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(stored2);
    EXPECT_FALSE(toFolder);
    EXPECT_EQ(b.FailedWrites(), 1u);
    EXPECT_EQ(files(), (std::set<std::string>{"0.eve", "1.eve"}));  // no stray temporary file
    EXPECT_EQ(readFile(folder() / "1.eve"), line(1) + "\r\n");

    EXPECT_TRUE(b.Add(line(3)));  // space again
    EXPECT_EQ(drain(b), (std::vector<int>{0, 1, 2, 3}));
}

// The process dies at an arbitrary moment while adding: every event whose Add returned is on
// disk complete, and nothing else loads as an event.
TEST_F(EventBufferTest, EveryReturnedAddSurvivesAKill) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all("Database");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            EventBuffer child("eventos", Durability::None);
            for (int i = 0;; ++i) {
                child.Add(line(i));
                int n = i;
                if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(1);
            }
        }
        ::close(fds[1]);
        int acked = -1, n = 0;
        while (acked < 200 + round * 300 && ::read(fds[0], &n, sizeof n) == sizeof n) acked = n;
        ::kill(pid, SIGKILL);
        while (::read(fds[0], &n, sizeof n) == sizeof n) acked = n;  // reported before it died
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);

        EventBuffer b("eventos");
        auto s = snapshot(b);
        ASSERT_GE(static_cast<int>(s.size()), acked + 1);
        for (std::size_t i = 0; i < s.size(); ++i) {
            EXPECT_EQ(s[i].number, static_cast<int>(i));
            EXPECT_EQ(s[i].text, "event " + std::to_string(i));
        }
    }
}

// Several feeding threads, one delivering thread and the window's "Limpar": when all is quiet,
// the files on disk are exactly the pending entries, and each thread's events came out in the
// order it added them.
TEST_F(EventBufferTest, ConcurrentUseKeepsFilesAndEntriesInStep) {
    EventBuffer b("eventos", Durability::None);
    constexpr int kThreads = 4, kEach = 300;
    std::atomic<bool> done{false};
    std::map<int, int> lastSeen;  // thread -> last index delivered
    bool ordered = true;
    std::thread consumer([&] {
        while (!done.load() || b.NextPending()) {
            auto e = b.NextPending();
            if (!e) {
                std::this_thread::yield();
                continue;
            }
            int t = 0, i = 0;
            if (std::sscanf(e->text.c_str(), "t%d i%d", &t, &i) == 2) {
                auto it = lastSeen.find(t);
                if (it != lastSeen.end() && it->second >= i) ordered = false;
                lastSeen[t] = i;
            }
            b.MarkDelivered(*e);
        }
    });
    std::vector<std::thread> feeders;
    for (int t = 0; t < kThreads; ++t)
        feeders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                b.Add("t" + std::to_string(t) + " i" + std::to_string(i) + "\r\n");
                if (t == 0 && i % 100 == 50) b.DeliverAll();
            }
        });
    for (auto& f : feeders) f.join();
    done = true;
    consumer.join();

    EXPECT_TRUE(ordered);
    EXPECT_FALSE(b.NextPending());
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(b.FailedWrites(), 0u);
}

// "Limpar" while events keep arriving: an event added after the clearing started is pending,
// and its file must not be swept away with the delivered ones (a restart would lose it).
TEST_F(EventBufferTest, DeliverAllLeavesTheFilesOfEventsAddedMeanwhile) {
    // Other files make the folder long to list, so events arrive while it is being walked.
    for (int i = 0; i < 20000; ++i) put("note" + std::to_string(i) + ".txt", "");
    EventBuffer b("eventos", Durability::None);
    std::atomic<bool> stop{false};
    std::atomic<int> added{0}, cleared{0};
    std::thread feeder([&] {
        // At most 300 events ahead of the clearing: they arrive while it runs, and a deletion
        // that waits for the disk (a discard per file) never faces an unbounded pile.
        for (int i = 0; !stop.load();) {
            if (added.load() >= 300 * (cleared.load() + 2)) {
                std::this_thread::yield();
                continue;
            }
            b.Add(line(i++));
            ++added;
        }
    });
    for (int round = 1; round <= 10; ++round) {
        while (added.load() < 300 * round) std::this_thread::yield();
        b.DeliverAll();
        ++cleared;
    }
    stop = true;
    feeder.join();

    std::set<std::string> onDisk = files();
    for (const auto& e : snapshot(b)) {
        if (e.delivered) continue;
        EXPECT_TRUE(onDisk.count(std::to_string(e.number) + ".eve")) << e.number;
    }
}

// The monitoring output's buffer lists the folder at start-up and reads each file when its
// turn comes: same order, same numbering, same treatment of odd files as a full load.
TEST_F(EventBufferTest, IndexLoadingKeepsTheOrderAndReadsTextsOnTheirTurn) {
    put("7.eve", "seven\r\n\r\n");
    put("12.eve", "twelve\r\n\r\n");
    put("9.eve", "nine\r\n\r\n");
    put("009.eve", "nine again\r\n");
    put("abc.eve", "not a number\r\n");
    put("10.eve", "");  // no line: left out when its turn comes, left on disk
    EventBuffer b("eventos", Durability::None, EventBuffer::Loading::Index,
                  EventBuffer::Deletion::Batched);
    EXPECT_EQ(b.NextNumber(), 13);  // the empty 10.eve leaves the list once it is read

    b.Add(line(13));  // arrives while the backlog waits: behind it
    auto s = snapshot(b);
    std::vector<std::pair<int, std::string>> listed;
    for (const auto& e : s) listed.emplace_back(e.number, e.text);
    EXPECT_EQ(listed,
              (std::vector<std::pair<int, std::string>>{
                  {7, "seven"}, {9, "nine"}, {9, "nine again"}, {12, "twelve"}, {13, line(13)}}));

    std::vector<std::string> texts;
    while (auto e = b.NextPending()) {
        texts.push_back(e->text);
        b.MarkDelivered(*e);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"seven", "nine", "nine again", "twelve", line(13)}));
    EXPECT_TRUE(waitUntil([&] {
        return eveFiles() == std::set<std::string>{"10.eve", "abc.eve"};
    })) << eveFiles().size();
    EXPECT_EQ(b.PendingCount(), 0u);
}

// Group commit: entries written without a flush are not handed out before Commit, which makes
// them durable together; one that cannot be written is refused at once and leaves nothing.
TEST_F(EventBufferTest, UncommittedEntriesWaitForTheCommit) {
    EventBuffer b("eventos");
    b.Add(line(0));
    EXPECT_TRUE(b.AddUncommitted(line(1)));
    EXPECT_TRUE(b.AddUncommitted(line(2)));
    EXPECT_EQ(b.Uncommitted(), 2u);
    EXPECT_EQ(files(), (std::set<std::string>{"0.eve", "1.eve", "2.eve"}));

    b.MarkDelivered(*b.NextPending());
    EXPECT_FALSE(b.NextPending());  // 1 waits for the flush
    EXPECT_TRUE(b.Commit());
    EXPECT_EQ(b.Uncommitted(), 0u);
    EXPECT_TRUE(b.Commit());  // nothing to commit

    b.AddUncommitted(line(3));
    b.DeliverAll();  // "Limpar" before the flush: the file goes once it is committed
    EXPECT_TRUE(b.Commit());
    EXPECT_TRUE(files().empty());
    EXPECT_FALSE(b.NextPending());

    b.AddUncommitted(line(4));
    b.Commit();
    EXPECT_EQ(drain(b), (std::vector<int>{4}));

    fs::remove_all(folder());
    writeFile(folder(), "a file, not a folder");
    EXPECT_FALSE(b.AddUncommitted(line(5)));
    EXPECT_EQ(b.PendingCount(), 0u);
    EXPECT_TRUE(b.Commit());
}

// A backlog larger than the read-ahead, drained while new events keep arriving: the backlog
// first, in number order, then the new events in the order they came; no file is left.
TEST_F(EventBufferTest, BacklogDrainsInOrderWhileNewEventsArrive) {
    constexpr int kBacklog = 3 * static_cast<int>(EventBuffer::kReadAhead), kNew = 300;
    for (int i = 0; i < kBacklog; ++i) put(std::to_string(i) + ".eve", "b" + std::to_string(i));
    EventBuffer b("eventos", Durability::None, EventBuffer::Loading::Index,
                  EventBuffer::Deletion::Batched);
    std::thread feeder([&] {
        for (int i = 0; i < kNew; ++i) {
            b.AddUncommitted("n" + std::to_string(i));
            b.Commit();
        }
    });
    std::vector<std::string> got;
    while (got.size() < static_cast<std::size_t>(kBacklog + kNew)) {
        auto e = b.NextPending();
        if (!e) {
            std::this_thread::yield();
            continue;
        }
        got.push_back(e->text);
        b.MarkDelivered(*e);
    }
    feeder.join();
    std::vector<std::string> expected;
    for (int i = 0; i < kBacklog; ++i) expected.push_back("b" + std::to_string(i));
    for (int i = 0; i < kNew; ++i) expected.push_back("n" + std::to_string(i));
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(waitUntil([&] { return eveFiles().empty(); }));
}

// What a kill between the journal record of a delivery and the deletion of its file leaves:
// the journaled files are neither loaded nor kept, a record cut short counts for nothing, and
// new events are numbered above every journaled name, so a record never names a new event.
TEST_F(EventBufferTest, DeliveredJournalSkipsTheFilesAKillLeft) {
    using D = EventBuffer::Deletion;
    for (D deletion : {D::AtOnce, D::Batched}) {
        SCOPED_TRACE(deletion == D::AtOnce ? "at once" : "batched");
        fs::remove_all("Database");
        for (int i = 1; i <= 6; ++i) put(std::to_string(i) + ".eve", "e" + std::to_string(i));
        put("08.eve", "e8");
        put(EventBuffer::kJournalNames[0], "1.eve\n08.eve\n5.ev");
        put(EventBuffer::kJournalNames[1], "2.eve\n../x.eve\nnone\n9.eve\n");
        {
            EventBuffer b("eventos", Durability::None, EventBuffer::Loading::Index, deletion);
            EXPECT_EQ(b.NextNumber(), 10);
            // Only whole records are left for the next ones to follow ("5.ev" + "3.eve" would
            // name another event).
            const std::set<std::string> whole{"1.eve", "08.eve", "2.eve", "9.eve"};
            for (const char* j : EventBuffer::kJournalNames) {
                std::string text = fs::exists(folder() / j) ? readFile(folder() / j) : "";
                EXPECT_TRUE(text.empty() || text.back() == '\n') << j << ": " << text;
                std::istringstream in(text);
                for (std::string record; std::getline(in, record);)
                    EXPECT_TRUE(whole.count(record)) << j << ": " << record;
            }
            std::vector<std::string> texts;
            for (const auto& e : snapshot(b)) texts.push_back(e.text);
            EXPECT_EQ(texts, (std::vector<std::string>{"e3", "e4", "e5", "e6"}));
            EXPECT_TRUE(waitUntil([&] {
                return eveFiles() == std::set<std::string>{"3.eve", "4.eve", "5.eve", "6.eve"};
            }));
            b.MarkDelivered(*b.NextPending());
            b.Add(line(10));
        }
        // The journals held nothing that outlived its file; the new event is pending.
        for (const char* j : EventBuffer::kJournalNames) {
            if (fs::exists(folder() / j)) {
                EXPECT_EQ(fs::file_size(folder() / j), 0u) << j;
            }
        }
        EventBuffer again("eventos");
        EXPECT_EQ(drain(again), (std::vector<int>{4, 5, 6, 10}));
    }
}

// A process killed right after deliveries in the monitoring output's configuration: whatever the
// deleting thread managed before the kill, the delivered events are gone after a restart and
// the others come in order.
TEST_F(EventBufferTest, DeliveredEventsStayDeliveredAcrossAKill) {
    for (int i = 0; i < 50; ++i) put(std::to_string(i) + ".eve", "e" + std::to_string(i));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        EventBuffer child("eventos", Durability::None, EventBuffer::Loading::Index,
                          EventBuffer::Deletion::Batched);
        for (int i = 0; i < 20; ++i) child.MarkDelivered(*child.NextPending());
        char done = 1;
        (void)!::write(fds[1], &done, 1);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    char done = 0;
    ASSERT_EQ(::read(fds[0], &done, 1), 1);
    ::kill(pid, SIGKILL);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    EventBuffer b("eventos", Durability::None, EventBuffer::Loading::Index,
                  EventBuffer::Deletion::Batched);
    std::vector<int> expected;
    for (int i = 20; i < 50; ++i) expected.push_back(i);
    EXPECT_EQ(drain(b), expected);
    EXPECT_TRUE(waitUntil([&] { return eveFiles().empty(); }));
}

namespace {

ino_t inodeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// The monitoring output's buffer gives a new event the file of one just delivered: the same
// inode under the new name, holding exactly the new text (also when it is shorter). A file
// already under the new name is never replaced: the event takes another number. Delivered
// events do not come back after a restart; pending ones do.
TEST_F(EventBufferTest, NewEventsTakeDeliveredFilesWithoutReplacingAny) {
    const std::string longText = "a much longer event text than the next one\r\n";
    {
        EventBuffer b("eventos", Durability::None, EventBuffer::Loading::Index,
                      EventBuffer::Deletion::Batched);
        ASSERT_TRUE(b.AddUncommitted(longText));
        ASSERT_TRUE(b.Commit());
        const auto first = b.NextPending();
        ASSERT_TRUE(first);
        const fs::path firstFile = folder() / (std::to_string(first->number) + ".eve");
        const ino_t inode = inodeOf(firstFile);
        b.MarkDelivered(*first);

        ASSERT_TRUE(b.AddUncommitted(line(1)));
        ASSERT_TRUE(b.Commit());
        const auto second = b.NextPending();
        ASSERT_TRUE(second);
        const fs::path secondFile = folder() / (std::to_string(second->number) + ".eve");
        EXPECT_EQ(inodeOf(secondFile), inode);
        EXPECT_FALSE(fs::exists(firstFile));
        EXPECT_EQ(readFile(secondFile), line(1) + "\r\n");

        // Someone else's file under the next number.
        const int taken = b.NextNumber();
        put(std::to_string(taken) + ".eve", "not ours\r\n");
        b.MarkDelivered(*second);
        ASSERT_TRUE(b.AddUncommitted(line(2)));
        ASSERT_TRUE(b.Commit());
        EXPECT_EQ(readFile(folder() / (std::to_string(taken) + ".eve")), "not ours\r\n");
        const auto third = b.NextPending();
        ASSERT_TRUE(third);
        EXPECT_NE(third->number, taken);
        EXPECT_EQ(readFile(folder() / (std::to_string(third->number) + ".eve")), line(2) + "\r\n");
        EXPECT_FALSE(fs::exists(secondFile));
    }
    EventBuffer again("eventos");
    std::vector<std::string> texts;
    while (auto e = again.NextPending()) {
        texts.push_back(e->text);
        again.MarkDelivered(*e);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"not ours", "event 2"}));
}
