/*
 * Checks that code tied to one thread or one lock is caught when called from elsewhere. A
 * ThreadOwner accepts only the thread it is bound to. An OwnedRecursiveMutex tracks which thread
 * holds it, through nested locks. The engine's bookkeeping must run under engine.lock(). With
 * KORVEX_THREAD_CHECKS set to "abort", a failed check ends the process with a message of the form
 * "<where> chamado fora de <name>", which EXPECT_DEATH matches; with the variable unset, the
 * failure is only logged as an Error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/util/Log.h"
#include "common/util/ThreadCheck.h"
#include "engine/Engine.h"

namespace {

using korvex::OwnedRecursiveMutex;
using korvex::ThreadOwner;

class ThreadCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tests start threads, so death tests use the "threadsafe" style, which re-runs the
        // test binary for the child process instead of only forking one that has other threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ::setenv("KORVEX_THREAD_CHECKS", "abort", 1);
    }
    // WithoutAbortAFailureIsLoggedOnce unsets the variable, so it is restored here and later tests
    // still abort on failed checks.
    void TearDown() override { ::setenv("KORVEX_THREAD_CHECKS", "abort", 1); }
};

// Joining before returning lets callers capture locals by reference in the lambda.
void onOtherThread(const std::function<void()>& f) {
    std::thread t(f);
    t.join();
}

TEST_F(ThreadCheckTest, OwnerAcceptsItsThreadAndAbortsOnAnother) {
    ThreadOwner owner("a thread do teste");
    onOtherThread([&] { owner.assertCurrent("antes de ligar"); });  // unbound: any thread
    owner.bindToCurrent();
    owner.assertCurrent("na dona");
    // Once bound, a call from any other thread dies, and the message names both the caller's label
    // and the owner's name.
    EXPECT_DEATH(onOtherThread([&] { owner.assertCurrent("Outra::funcao"); }),
                 "Outra::funcao chamado fora de a thread do teste");
    owner.release();
    onOtherThread([&] { owner.assertCurrent("depois de soltar"); });
}

TEST_F(ThreadCheckTest, LockKnowsItsHolderThroughNestingAndOtherThreads) {
    OwnedRecursiveMutex mu("a trava do teste");
    // The mutex is not locked yet, so no thread holds it and the check must fail.
    EXPECT_DEATH(mu.assertHeld("Sem::trava"), "Sem::trava chamado fora de a trava do teste");
    {
        std::lock_guard a(mu);
        {
            std::lock_guard b(mu);
            mu.assertHeld("aninhada");
        }
        mu.assertHeld("ainda presa");
        bool heldElsewhere = true;
        // The lock is still held twice here, yet a different thread must see heldByCurrent() as
        // false.
        onOtherThread([&] { heldElsewhere = mu.heldByCurrent(); });
        EXPECT_FALSE(heldElsewhere);
    }
    // Both guards are released, so the nesting depth is back to zero and nothing is held.
    EXPECT_FALSE(mu.heldByCurrent());
}

// The engine's bookkeeping runs inside the engine lock: a call from outside it is caught.
TEST_F(ThreadCheckTest, EngineBookkeepingOutsideTheEngineLockIsCaught) {
    korvex::engine::Engine engine;
    {
        std::lock_guard lk(engine.lock());
        EXPECT_FALSE(engine.controle().entry(0x1A2B).has_value());
    }
    EXPECT_DEATH((void)engine.controle().entry(0x1A2B),
                 "Controle::findEntry chamado fora de a trava do motor");
}

// Outside the test runs a failed check is an error in the message log, said once per place.
TEST_F(ThreadCheckTest, WithoutAbortAFailureIsLoggedOnce) {
    ::unsetenv("KORVEX_THREAD_CHECKS");
    std::vector<std::string> lines;
    std::mutex mu;
    int owner = 0;
    korvex::LogSinkScope scope(&owner, [&](const korvex::LogEntry& e) {
        std::lock_guard lk(mu);
        if (e.severity == korvex::Severity::Error) lines.push_back(e.text);
    });
    OwnedRecursiveMutex lock("a trava do teste");
    // The same label is checked twice, and lines must end up holding a single entry.
    lock.assertHeld("Registrada::umaVez");
    lock.assertHeld("Registrada::umaVez");
    // The sink may push from another thread, so lines is read under the same mutex.
    std::lock_guard lk(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Registrada::umaVez"), std::string::npos);
}

}  // namespace
