/*
 * Tests how a Patch runs its modules, lends pooled output buffers along connections, refuses bad
 * connect commands, and follows its output module for activity, may-end and latency. It also tests
 * how parameter routes from a control patch, smoothed parameter changes and control output rates
 * feed a module's modulation. The PooledPatch fixture uses slot 32 as the output and a BufferPool
 * declared ahead of the patch. Its RecordingModule instances log process order, counts and calls
 * so each test can read back what the patch did. The Parameters fixture holds two ControlRamp
 * sources in a control patch, and a three-parameter RecordingModule outside any patch that routes
 * are applied to.
 */
#include "graph/Patch.h"
#include "engine/TestModules.h"
#include "graph/BufferPool.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tonegraph {
namespace {

using testing::connectCommand;
using testing::placeModule;
using testing::RecordingModule;

class PooledPatch : public ::testing::Test {
protected:
    PooledPatch() : pool(2, kBlockFrames), patch(true, 33, &pool) {
        // Slot 32 is the module later tests read as the output. Activity and may-end tracking are
        // switched on because ActivityAndMayEndFollowTheOutputModule reads both flags.
        patch.outputSlot = 32;
        patch.trackActivity = true;
        patch.trackMayEnd = true;
    }
    // Unless told otherwise, a module gets four inputs and one output. With recordOrder set, each
    // process call appends the module's slot to the static processOrder list, which tests clear
    // before processing.
    RecordingModule& add(int slot, int inputs = 4, int outputs = 1) {
        auto& module =
            placeModule(patch, std::make_unique<RecordingModule>(nullptr, nullptr, slot, inputs, outputs));
        module.recordOrder = true;
        return module;
    }
    // ASSERT_TRUE only leaves this helper, so a refused connection fails the test but the calling
    // test body keeps running.
    void connect(int from, int output, int to, int input) {
        ASSERT_TRUE(patch.applyBuildCommand(connectCommand(0, from, output, to, input), nullptr));
    }
    // The pool is declared before the patch, so it is built first and destroyed last, and it
    // outlives the patch that holds its address.
    BufferPool pool;
    Patch patch;
};

TEST_F(PooledPatch, ProcessesReachableModulesInSlotOrderAndSumsThroughTheChain) {
    // The output is placed first to show that processing order comes from slot numbers, not from
    // the order of placement.
    RecordingModule& c = add(32);
    RecordingModule& a = add(2);
    RecordingModule& b = add(9);
    RecordingModule& stray = add(20); // feeds nothing: never processed
    a.value = 1.0f;
    b.value = 10.0f;
    c.value = 100.0f;
    connect(2, 0, 9, 0);
    connect(9, 0, 32, 1);
    RecordingModule::processOrder().clear();
    patch.process(kBlockFrames);
    // Slot 20 is skipped because no path leads from it to slot 32. Values add along the chain: a's
    // 1 plus b's 10 plus c's 100 gives 111.
    EXPECT_EQ(RecordingModule::processOrder(), (std::vector<int>{2, 9, 32}));
    EXPECT_EQ(stray.processCount, 0);
    EXPECT_EQ(patch.outputModule()->outputs[0]->channel[1][255], 111.0f);
    EXPECT_TRUE(a.hasRun);
    EXPECT_FALSE(stray.hasRun);
}

TEST_F(PooledPatch, InPlaceChainSharesOneBuffer) {
    add(0);
    add(1);
    add(32);
    connect(0, 0, 1, 0);
    connect(1, 0, 32, 0);
    // Each module releases its only input before writing, so the pool hands the freed buffer
    // straight to the reader, and the whole chain uses one buffer.
    EXPECT_EQ(patch.moduleAt(0)->outputs[0], patch.moduleAt(1)->outputs[0]);
    EXPECT_EQ(patch.moduleAt(1)->outputs[0], patch.moduleAt(32)->outputs[0]);
    // Every buffer is back in the pool after the assignment, ready for the next patch.
    EXPECT_EQ(pool.freeCount(), pool.count());
}

TEST_F(PooledPatch, ReaderThatWritesFirstGetsItsOwnBuffer) {
    add(0);
    RecordingModule& reader = add(1);
    // Turning this off means the reader still holds slot 0's buffer when it writes, so the pool
    // must lend it a second one.
    reader.releaseInputsFirst = false;
    add(32);
    connect(0, 0, 1, 0);
    connect(1, 0, 32, 0);
    EXPECT_NE(patch.moduleAt(0)->outputs[0], patch.moduleAt(1)->outputs[0]);
}

TEST_F(PooledPatch, BufferReadTwiceStaysLentUntilItsLastReader) {
    add(0);
    add(1);
    add(2);
    add(32);
    connect(0, 0, 1, 0);
    connect(0, 0, 2, 0);
    connect(1, 0, 32, 0);
    connect(2, 0, 32, 1);
    // Slot 1 may not reuse slot 0's buffer: slot 2 still has to read it.
    EXPECT_NE(patch.moduleAt(0)->outputs[0], patch.moduleAt(1)->outputs[0]);
    // Slot 2 is the last reader of slot 0's buffer, so it may take that buffer over.
    EXPECT_EQ(patch.moduleAt(0)->outputs[0], patch.moduleAt(2)->outputs[0]);
}

TEST_F(PooledPatch, ConnectionFromALaterSlotIsNeverLive) {
    RecordingModule& early = add(3);
    RecordingModule& late = add(7);
    add(32);
    connect(7, 0, 3, 0); // backwards: counted but ignored by the reader
    connect(3, 0, 32, 0);
    // The backward connection still counts slot 3 as a consumer of slot 7's output. Slot 3 runs
    // first, so its input stays unset and slot 7 is never reached from the output.
    EXPECT_EQ(late.consumerCount[0], 1);
    EXPECT_EQ(early.inputBuffer(0), nullptr);
    EXPECT_FALSE(early.isInputLive(0));
    EXPECT_FALSE(late.reachable);
    RecordingModule::processOrder().clear();
    patch.process(kBlockFrames);
    EXPECT_EQ(RecordingModule::processOrder(), (std::vector<int>{3, 32}));
}

TEST_F(PooledPatch, BadConnectionsAreRefusedWithoutTouchingTheGraph) {
    add(3, 2, 2);
    add(32);
    // Each command breaks one rule on its own. Slot 3 has two inputs and two outputs, slot 32 has
    // four inputs, and the last command names a negative slot.
    const EditCommand bad[] = {
        connectCommand(0, 5, 0, 32, 0),  // empty source slot
        connectCommand(0, 3, 0, 12, 0),  // empty target slot
        connectCommand(0, 3, 0, 32, 4),  // input index beyond four
        connectCommand(0, 3, 0, 32, -1), // negative input
        connectCommand(0, 3, 2, 32, 0),  // output beyond the source's two
        connectCommand(0, 40, 0, 32, 0), // slot outside the table
        connectCommand(0, 3, 0, -7, 0),
    };
    for (const EditCommand& command : bad) {
        EXPECT_FALSE(patch.applyBuildCommand(command, nullptr));
    }
    // Neither the source's consumer count nor the target's input was touched, so every refusal
    // happens before any change.
    EXPECT_EQ(patch.moduleAt(3)->consumerCount[0], 0);
    EXPECT_EQ(patch.moduleAt(32)->inputs[0].source, nullptr);
}

TEST_F(PooledPatch, ActivityAndMayEndFollowTheOutputModule) {
    add(0);
    RecordingModule& output = add(32);
    output.alwaysActive = false;
    output.canEnd = false;
    connect(0, 0, 32, 0);
    // mayEnd already follows the output module's canEnd before any block is processed.
    EXPECT_FALSE(patch.active);
    EXPECT_FALSE(patch.mayEnd);
    output.alwaysActive = true;
    // Processing a block picks up the output module's changed activity.
    patch.process(kBlockFrames);
    EXPECT_TRUE(patch.active);
    // reset empties every slot, returns all buffers to the pool, and sets active back to false and
    // mayEnd back to true.
    patch.reset();
    EXPECT_FALSE(patch.active);
    EXPECT_TRUE(patch.mayEnd);
    EXPECT_EQ(patch.moduleAt(0), nullptr);
    EXPECT_EQ(pool.freeCount(), pool.count());
}

TEST_F(PooledPatch, LatencyIsTheLongestPathAndSharedSourcesAreAskedOnce) {
    RecordingModule& shared = add(0);
    RecordingModule& a = add(1);
    RecordingModule& b = add(2);
    RecordingModule& output = add(32);
    shared.ownTail = 0.5f;
    a.ownTail = 1.0f;
    b.ownTail = 0.25f;
    output.ownTail = 0.125f;
    connect(0, 0, 1, 0);
    connect(0, 0, 2, 0);
    connect(1, 0, 32, 0);
    connect(2, 0, 32, 1);
    // The longest path is output 0.125 plus a's 1.0 plus shared 0.5, which gives 1.625. The path
    // through b gives only 0.875. Shared feeds two readers yet is asked once.
    EXPECT_FLOAT_EQ(patch.latency(), 0.125f + 1.0f + 0.5f);
    EXPECT_EQ(shared.latencyQueries, 1);
    // A cached answer stays until the next query of the patch.
    a.ownTail = 2.0f;
    // Asked directly, the output still gives its cached 1.625 and does not see a's new tail until
    // the patch is queried again.
    EXPECT_FLOAT_EQ(output.latency(), 1.625f);
    // The new path is 0.125 + 2.0 + 0.5 = 2.625.
    EXPECT_FLOAT_EQ(patch.latency(), 2.625f);
    // A tail that is not a number or negative counts as none, and is computed once per query too.
    shared.ownTail = NAN;
    a.ownTail = -3.0f;
    b.ownTail = 0.0f;
    EXPECT_FLOAT_EQ(patch.latency(), 0.125f);
    // Shared's NaN, a's negative tail and b's zero all count as 0, so only the output's 0.125
    // remains. Shared was asked once in each of the three patch queries.
    EXPECT_EQ(shared.latencyQueries, 3);
}

TEST(Patch, WithoutOutputModule) {
    Patch patch(false, 16, nullptr); // a control patch: activity is not tracked
    patch.active = true;
    // With no output module to ask, the activity test leaves active as it was.
    patch.runActivityTest();
    EXPECT_TRUE(patch.active);
    EXPECT_TRUE(patch.mayEnd);
    EXPECT_EQ(patch.latency(), 0.0f);
}

TEST(Patch, UnpooledModulesOwnTheirOutputsAndParametersReachBySlot) {
    Patch patch(false, 16, nullptr);
    RecordingModule& module =
        placeModule(patch, std::make_unique<RecordingModule>(nullptr, nullptr, 12, 0, 2));
    // With no pool, the module gets its own output buffers, one per declared output, with two
    // channels.
    ASSERT_NE(module.outputs[0], nullptr);
    ASSERT_NE(module.outputs[1], nullptr);
    EXPECT_EQ(module.outputs[0]->channelCount, 2);
    EXPECT_TRUE(patch.setParameterAt(12345, 1.5f)); // slot 12, parameter 34, last digit ignored
    // Slot 11 is empty, 99 lies outside the table and a negative address is refused. None of these
    // reach a module.
    EXPECT_FALSE(patch.setParameterAt(11340, 1.5f));
    EXPECT_FALSE(patch.setParameterAt(99000, 1.5f));
    EXPECT_FALSE(patch.setParameterAt(-5000, 1.5f));
    // Only the accepted call reached the module, carrying parameter 34.
    ASSERT_EQ(module.parameterCalls.size(), 1u);
    EXPECT_EQ(module.parameterCalls[0].first, 34);
}

// --- Parameters and routes -------------------------------------------------------------------

class Parameters : public ::testing::Test {
protected:
    Parameters() : controls(false, 16, nullptr) {
        // There is no output slot, so the ramps run only because every module is processed, not
        // just those reachable from an output.
        controls.reachableOnly = false;
        for (int slot : {0, 1}) {
            auto& ramp =
                placeModule(controls, std::make_unique<testing::ControlRamp>(nullptr, nullptr, slot));
            ramps[slot] = &ramp;
        }
        // This target sits at slot 5 with one input, one output and three parameters. It needs a
        // sample rate because smoothing speeds are set per millisecond.
        target = std::make_unique<RecordingModule>(nullptr, nullptr, 5, 1, 1, 3);
        target->setSampleRate(kSampleRate);
    }
    // Parameters are addressed as 5000 plus their 1-based number, and sources as 2000000 plus 1000
    // times the slot. For example, parameter 2 from slot 1 gives 5002 and 2001000. That source
    // number is what a route keeps as its identifier.
    bool route(RouteOp op, int parameter, int sourceSlot, float amount, int newSourceId = 0) {
        RouteCommand command{static_cast<int>(op), 5000 + parameter, 2000000 + sourceSlot * 1000, newSourceId,
                             amount};
        return applyRouteCommand(command, *target, controls);
    }
    Patch controls;
    testing::ControlRamp* ramps[2] = {};
    std::unique_ptr<RecordingModule> target;
};

TEST_F(Parameters, RoutesAddTheirSourcesScaled) {
    ramps[0]->from = 0.0f;
    ramps[0]->to = 1.0f;
    ramps[0]->controlRate = 11025.0f; // a breakpoint every fourth frame
    ramps[1]->from = 2.0f;
    ramps[1]->to = 2.0f;
    controls.process(kBlockFrames);
    ASSERT_TRUE(route(RouteOp::AddRoute, 2, 0, 3.0f));
    ASSERT_TRUE(route(RouteOp::AddRoute, 2, 1, -0.5f));
    // Route parameter 2 is index 1 here. Ramp 0 gives position/256 scaled by 3, and ramp 1 gives a
    // constant 2 scaled by -0.5, so position 128 reads 1.5 - 1 = 0.5. Position 130 falls between
    // the breakpoints at 128 and 132 and is interpolated.
    for (int position : {0, 64, 130, 256}) {
        EXPECT_FLOAT_EQ(target->modulationAt(1, position, false), 3.0f * position / 256.0f - 1.0f)
            << position;
    }
    EXPECT_EQ(target->modulationAt(0, 100, true), 0.0f);
    // Ramp 0's breakpoint every fourth frame is the finest among the routes, giving 256 / 4 = 64
    // points.
    const ModulationGrid grid = target->finestModulationGrid(kBlockFrames);
    EXPECT_EQ(grid.points, 64);
    EXPECT_EQ(grid.step, 4);
    // The first parameter has no routes, so it needs only one point.
    EXPECT_EQ(target->finestModulationGrid(0, kBlockFrames).points, 1);
}

TEST_F(Parameters, RouteOperationsFindRoutesByIdentifierOrFallBackToTheFirst) {
    ASSERT_TRUE(route(RouteOp::AddRoute, 1, 0, 1.0f));
    ASSERT_TRUE(route(RouteOp::AddRoute, 1, 1, 2.0f));
    ASSERT_TRUE(route(RouteOp::SetRouteAmount, 1, 1, 5.0f));
    EXPECT_EQ(target->params[0].routes[1].amount, 5.0f);
    ASSERT_TRUE(route(RouteOp::SetRouteAmount, 1, 9, 7.0f)); // no such route: the first one
    EXPECT_EQ(target->params[0].routes[0].amount, 7.0f);
    ASSERT_TRUE(route(RouteOp::ChangeRouteSource, 1, 1, 0.0f, 2009000));
    EXPECT_EQ(target->params[0].routes[1].routeId, 2009000);
    EXPECT_EQ(target->params[0].routes[1].source, ramps[1]); // only the identifier changes
    // Removing with source slot 0 frees the first route, whose source is cleared and whose
    // identifier becomes -1.
    ASSERT_TRUE(route(RouteOp::RemoveRoute, 1, 0, 0.0f));
    EXPECT_EQ(target->params[0].routes[0].source, nullptr);
    EXPECT_EQ(target->params[0].routes[0].routeId, -1);
    // A route from an empty slot keeps its identifier but adds nothing, and its place stays free.
    ASSERT_TRUE(route(RouteOp::AddRoute, 1, 7, 1.0f));
    // The new route takes the freed first place.
    EXPECT_EQ(target->params[0].routes[0].routeId, 2007000);
    EXPECT_EQ(target->params[0].routes[0].source, nullptr);
}

TEST_F(Parameters, TenRoutesAtMostAndOnlyExistingParameters) {
    for (int i = 0; i < kRouteCount; ++i) {
        ASSERT_TRUE(route(RouteOp::AddRoute, 3, i % 2, 1.0f));
    }
    EXPECT_FALSE(route(RouteOp::AddRoute, 3, 0, 1.0f));
    // The eleventh route is refused and the ten already added stay.
    EXPECT_EQ(target->params[2].activeRouteCount(), kRouteCount);
    EXPECT_FALSE(route(RouteOp::AddRoute, 0, 0, 1.0f)); // parameters count from 1
    EXPECT_FALSE(route(RouteOp::AddRoute, 4, 0, 1.0f)); // the module has three
    // A source slot beyond the control patch's table gives a route without a source.
    ASSERT_TRUE(route(RouteOp::AddRoute, 1, 20, 1.0f));
    EXPECT_EQ(target->params[0].routes[0].source, nullptr);
}

TEST_F(Parameters, ChangeWhileSoundingGlidesExponentiallyWithSlopeLimit) {
    target->hasRun = true; // an instrument-level module sounds once it has run
    target->noteParameterChange(0, 10.0f, 0.0f);
    // The offset is the third argument minus the second: 0 - 10 = -10. It starts at the full
    // difference and decays toward zero.
    EXPECT_FLOAT_EQ(target->params[0].offset, -10.0f);
    target->advanceAllSmoothing(kBlockFrames);
    // Independent reference: 3 % of the offset removed per millisecond, compounded over the block.
    const double ms = 256.0 / 44100.0 * 1000.0;
    // One block of 256 frames at 44100 Hz lasts about 5.805 ms, and 0.97 to that power is about
    // 0.838, so the offset ends near -8.38.
    const double blockEnd = -10.0 * std::pow(0.97, ms);
    EXPECT_NEAR(target->modulationAt(0, 0, true), -10.0, 1e-6);
    EXPECT_NEAR(target->modulationAt(0, 256, true), blockEnd, 1e-4);
    // Within a block the offset moves linearly, so the middle frame lies halfway between -10 and
    // the block's end value.
    EXPECT_NEAR(target->modulationAt(0, 128, true), (blockEnd - 10.0) / 2.0, 1e-4);
    EXPECT_NEAR(blockEnd, -8.38, 0.005);
    // A large jump is limited to 10 units per millisecond.
    target->noteParameterChange(1, 0.0f, 1000.0f);
    target->advanceAllSmoothing(kBlockFrames);
    // The offset is 1000, and 3 % of that would remove 30 per millisecond. The limit of 10 per
    // millisecond applies instead, so the block changes by 10 times ms.
    EXPECT_NEAR(target->modulationAt(1, 256, true) - target->modulationAt(1, 0, true), -10.0 * ms, 1e-3);
    // The offset dies out and is dropped to exactly zero.
    for (int block = 0; block < 200; ++block) {
        target->advanceAllSmoothing(kBlockFrames);
    }
    EXPECT_EQ(target->params[0].offset, 0.0f);
    EXPECT_EQ(target->params[0].offsetSlope, 0.0f);
}

TEST_F(Parameters, ChangesJumpWhenSilentOrHuge) {
    target->noteParameterChange(0, 10.0f, 0.0f); // has not run yet: jumps
    EXPECT_EQ(target->params[0].offset, 0.0f);
    target->hasRun = true;
    // A difference this large is applied at once instead of glided.
    target->noteParameterChange(0, 2e8f, 0.0f);
    EXPECT_EQ(target->params[0].offset, 0.0f);
    target->noteParameterChange(0, 5.0f, 3.0f);
    // The difference 3 - 5 is within range, and the module has run, so it glides from -2.
    EXPECT_EQ(target->params[0].offset, -2.0f);
    target->start(60, 100); // a note begins on the stored values
    EXPECT_EQ(target->params[0].offset, 0.0f);
}

TEST_F(Parameters, ControlOutputTakesTheFastestInputRate) {
    Patch patch(false, 16, nullptr);
    auto& slow = placeModule(patch, std::make_unique<testing::ControlRamp>(nullptr, nullptr, 0));
    auto& fast = placeModule(patch, std::make_unique<testing::ControlRamp>(nullptr, nullptr, 1));
    // The mixer has two inputs, one output and no parameters. Its inputs come from a slow ramp in
    // slot 0 and a fast ramp in slot 1.
    auto& mixer = placeModule(patch, std::make_unique<RecordingModule>(nullptr, nullptr, 2, 2, 1, 0));
    slow.controlRate = 100.0f;
    fast.controlRate = 250.0f;
    ASSERT_TRUE(patch.applyBuildCommand(connectCommand(2, 0, 0, 2, 0), nullptr));
    ASSERT_TRUE(patch.applyBuildCommand(connectCommand(2, 1, 0, 2, 1), nullptr));
    mixer.outputs[0]->channel[0][0] = 9.0f;
    mixer.prepareControlOutput(2, 1, kBlockFrames);
    // At this rate the output gets a breakpoint every fourth frame, and preparing the output
    // clears its old first value.
    EXPECT_EQ(mixer.controlRate, 500.0f);
    EXPECT_EQ(mixer.outputs[0]->controlStep, 4);
    EXPECT_EQ(mixer.outputs[0]->channel[0][0], 0.0f);
    mixer.prepareControlOutput(1, 0, kBlockFrames);
    EXPECT_EQ(mixer.controlRate, 100.0f);
    mixer.prepareControlOutput(0, 0, kBlockFrames);
    EXPECT_EQ(mixer.controlRate, 0.0f);
    // With no inputs the rate is 0, and the output holds one breakpoint for the whole block.
    EXPECT_EQ(mixer.outputs[0]->length, 1);
}

} // namespace
} // namespace tonegraph
