// The stereo kinds as the factory builds them from their codes, in both audio patch kinds.
#include "engine/ModuleFactory.h"
#include "engine/TestModules.h"
#include "modules/audio/ChannelSplitModule.h"
#include "modules/audio/CrossfadeModule.h"
#include "modules/audio/PanModule.h"
#include "modules/audio/StereoWidthModule.h"

#include <gtest/gtest.h>

namespace tonegraph {
namespace {

// dynamic_cast yields null unless the module is Kind or derives from it, so the built type can be
// checked through a base reference.
template <typename Kind> bool isKind(const Module& module) {
    return dynamic_cast<const Kind*>(&module) != nullptr;
}

// Pairs a factory code with the check its built module must pass.
struct KindCase {
    int code;
    bool (*isExpectedKind)(const Module&);
};

TEST(LevelKinds, CodesBuildTheirKindsWithTheDeclaredCounts) {
    auto instrument = testing::makeInstrument();
    const KindCase cases[] = {
        {6, isKind<PanModule>},
        {7, isKind<ChannelSplitModule>},
        {8, isKind<StereoWidthModule>},
        {9, isKind<CrossfadeModule>},
    };
    for (ModuleTable table : {ModuleTable::VoiceAudio, ModuleTable::InstrumentAudio}) {
        // Voice 0 is passed only for the voice table; instrument-level modules get a null voice.
        Voice* voice = table == ModuleTable::VoiceAudio ? &instrument->voice(0) : nullptr;
        for (const KindCase& kind : cases) {
            const ModuleMaker make = findModuleMaker(table, kind.code);
            const ModuleKindInfo* info = findModuleKind(table, kind.code);
            // ASSERT stops the test here, so neither a missing maker nor a missing record is
            // dereferenced below.
            ASSERT_NE(make, nullptr) << kind.code;
            ASSERT_NE(info, nullptr) << kind.code;
            const auto module = make(voice, *instrument, 3, kind.code);
            EXPECT_TRUE(kind.isExpectedKind(*module)) << kind.code;
            // The maker and the kind record come from the same table and code, so the counts a
            // module sets up must match the declared ones.
            EXPECT_EQ(module->inputCount, info->inputCount) << info->name;
            EXPECT_EQ(module->outputCount, info->outputCount) << info->name;
            EXPECT_EQ(module->paramCount, info->paramStateCount) << info->name;
        }
    }
}

} // namespace
} // namespace tonegraph
