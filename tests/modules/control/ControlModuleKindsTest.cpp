/*
 * Checks the control module kinds against their declarations. It covers which type codes exist in
 * the instrument-control and voice-control tables and under which names, and whether each built
 * module's counts and type code match its ModuleKindInfo. It also checks that create events place
 * a module on the side its slot selects, and that extreme parameter values never make an output
 * non-finite. kRows drives every loop, and each test looks a kind up with findModuleKind and
 * builds it with findModuleMaker.
 */
#include "engine/ModuleFactory.h"
#include "modules/control/ControlProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace tonegraph {
namespace {

using testing::ControlRamp;
using testing::placeModule;

// Which control kind each code builds on each side; null where the side does not know the code.
// Code 1 (the envelope, voice side) is not one of these kinds and is left out.
struct KindRow {
    int code;
    const char* instrumentSide;
    const char* voiceSide;
};
// A null name means findModuleKind must return null for that code in that table. Codes 3 and 4
// exist only on the instrument side, and 5 and 6 only on the voice side.
constexpr KindRow kRows[] = {
    {0, "LfoModule", "LfoModule"},
    {2, "SampleHoldModule", "SampleHoldModule"},
    {3, "ControllerAModule", nullptr},
    {4, "ControllerBModule", nullptr},
    {5, nullptr, "KeyTrackModule"},
    {6, nullptr, "VelocityModule"},
    {7, "ControlMixModule", "ControlMixModule"},
    {8, "ControlMultiplyModule", "ControlMultiplyModule"},
    {9, "ControlCurveModule", "ControlCurveModule"},
    {10, "ControlScaleModule", "ControlScaleModule"},
    {11, "ControlOffsetModule", "ControlOffsetModule"},
};

TEST(ControlModuleKinds, CodesAndSidesOfTheControlTables) {
    for (const KindRow& row : kRows) {
        const std::pair<ModuleTable, const char*> sides[] = {
            {ModuleTable::InstrumentControl, row.instrumentSide}, {ModuleTable::VoiceControl, row.voiceSide}};
        for (const auto& [table, name] : sides) {
            const ModuleKindInfo* info = findModuleKind(table, row.code);
            if (name == nullptr) {
                EXPECT_EQ(info, nullptr) << moduleTableName(table) << " " << row.code;
            } else {
                ASSERT_NE(info, nullptr) << moduleTableName(table) << " " << row.code;
                EXPECT_STREQ(info->name, name);
            }
        }
    }
    // kRows leaves code 1 out, so its absence from the instrument-control table is checked here.
    EXPECT_EQ(findModuleKind(ModuleTable::InstrumentControl, 1), nullptr);
}

TEST(ControlModuleKinds, DeclarationsMatchTheModulesTheyBuild) {
    auto instrument = testing::makeInstrument();
    for (const KindRow& row : kRows) {
        for (const ModuleTable table : {ModuleTable::InstrumentControl, ModuleTable::VoiceControl}) {
            const ModuleKindInfo* info = findModuleKind(table, row.code);
            if (info == nullptr) {
                continue;
            }
            // Voice-side makers get voice 0 and instrument-side ones get null, matching the voice
            // field the event test expects.
            Voice* voice = table == ModuleTable::VoiceControl ? &instrument->voice(0) : nullptr;
            // Every kind is built in slot 20 with its own code, so typeCode must echo the code it
            // was made from.
            auto module = findModuleMaker(table, row.code)(voice, *instrument, 20, row.code);
            EXPECT_EQ(module->inputCount, info->inputCount) << info->name;
            EXPECT_EQ(module->outputCount, info->outputCount) << info->name;
            // paramCount is compared with paramStateCount, not with the number of parameter specs.
            EXPECT_EQ(module->paramCount, info->paramStateCount) << info->name;
            EXPECT_EQ(module->typeCode, row.code);
            for (const ParameterSpec& spec : info->parameters) {
                EXPECT_LE(spec.minimum, spec.maximum) << info->name << " " << spec.name;
                // parameter() must return the very spec in the list, by address, so each index
                // leads to exactly one spec.
                EXPECT_EQ(info->parameter(spec.index), &spec) << info->name << " " << spec.name;
            }
        }
    }
}

TEST(ControlModuleKinds, EventsBuildThemOnTheirSide) {
    auto instrument = testing::makeRenderingInstrument();
    Instrument& in = *instrument;
    // Slot 4 is below 16, so it lands in the instrument's control patch. Slot 20 is 16 or above,
    // so each voice gets its own module.
    in.postEdit(testing::createCommand(kControlPatch, 3, 4));  // controller A, instrument side
    in.postEdit(testing::createCommand(kControlPatch, 5, 20)); // key track, every voice
    in.processEvents(0);
    // Neither create event may be dropped.
    EXPECT_EQ(in.diagnostics.ignoredEvents, 0);
    Module* controller = in.controlPatch.moduleAt(4);
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->voice, nullptr);
    EXPECT_NE(controller->outputs[0], nullptr);
    for (int v = 0; v < kVoiceCount; ++v) {
        Module* keyTrack = in.voice(v).controlPatch.moduleAt(20);
        ASSERT_NE(keyTrack, nullptr);
        EXPECT_EQ(keyTrack->voice, &in.voice(v));
        EXPECT_NE(keyTrack->outputs[0], nullptr);
    }
}

// Every control kind, fed by live inputs, gets values its declaration rejects (or clamps) and
// values no loader would pass; it must keep producing finite control signals.
TEST(ControlModuleKinds, HostileSettingsKeepEveryOutputFinite) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const KindRow& row : kRows) {
        for (const ModuleTable table : {ModuleTable::InstrumentControl, ModuleTable::VoiceControl}) {
            const ModuleKindInfo* info = findModuleKind(table, row.code);
            if (info == nullptr) {
                continue;
            }
            // A fresh instrument per kind and table keeps one kind's extreme settings from
            // reaching the next.
            auto instrument = testing::makeInstrument();
            Instrument& in = *instrument;
            const bool voiceSide = table == ModuleTable::VoiceControl;
            Voice* voice = voiceSide ? &in.voice(0) : nullptr;
            Patch& patch = voiceSide ? in.voice(0).controlPatch : in.controlPatch;
            // Voice-side control slots start at 16, so the sources and the module are placed from
            // there.
            const int first = voiceSide ? 16 : 0;
            for (int i = 0; i < 3; ++i) {
                auto& source = placeModule(patch, std::make_unique<ControlRamp>(voice, &in, first + i));
                // Source i runs from -2 + i to 3 at 50 x i Hz, so source 0 has control rate 0.
                // Each source is processed once so its output holds values before the module reads
                // it.
                source.from = -2.0f + static_cast<float>(i);
                source.to = 3.0f;
                source.controlRate = 50.0f * static_cast<float>(i);
                source.process(kBlockFrames);
            }
            const int slot = first + 4;
            Module& module = placeModule(patch, findModuleMaker(table, row.code)(voice, in, slot, row.code));
            for (int i = 0; i < info->inputCount; ++i) {
                // Input i is wired to output 0 of source i, up to the declared input count.
                patch.applyBuildCommand(testing::connectCommand(kControlPatch, first + i, 0, slot, i),
                                        nullptr);
            }
            // Starting with key 60 and velocity 100 gives note-dependent kinds a key and velocity
            // to read.
            module.start(60, 100);
            for (const ParameterSpec& spec : info->parameters) {
                // Each parameter in turn gets NaN, both infinities, ±1e30, one past each end of
                // its declared range, and the maximum. Settings pile up across parameters because
                // the module is never reset.
                for (const float value : {nan, inf, -inf, 1e30f, -1e30f, spec.minimum - 1.0f,
                                          spec.maximum + 1.0f, spec.maximum}) {
                    module.setParameter(spec.index, value);
                    // Three blocks per value, with a beat advance after each, so anything that
                    // follows the beat moves on.
                    for (int b = 0; b < 3; ++b) {
                        module.process(kBlockFrames);
                        in.advanceBeat();
                        const SignalBuffer& out = *module.outputs[0];
                        ASSERT_TRUE(out.length == 1 || out.length == 64 || out.length == 256) << info->name;
                        // Every fourth frame up to and including kBlockFrames is read.
                        for (int n = 0; n <= kBlockFrames; n += 4) {
                            ASSERT_TRUE(std::isfinite(out.sampleAt(n)))
                                << info->name << " " << spec.name << " = " << value;
                        }
                    }
                }
            }
            // Settings beyond the last index are ignored.
            module.setParameter(info->indexCount() + 1, nan);
            // Index 0 and an index past indexCount() both get NaN, and the end value must stay
            // finite.
            module.setParameter(0, nan);
            module.process(kBlockFrames);
            EXPECT_TRUE(std::isfinite(module.outputs[0]->controlEnd)) << info->name;
        }
    }
}

} // namespace
} // namespace tonegraph
