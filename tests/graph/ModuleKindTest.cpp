// Every kind the factory registers declares itself completely for song files and the module
// reference: a key, its inputs and outputs by name, every parameter with a name, a summary and a
// default it accepts, and a route target for every modulatable record.
#include "graph/ModuleKind.h"
#include "engine/ModuleFactory.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tonegraph {
namespace {

const char* tableKey(ModuleTable table) {
    switch (table) {
    case ModuleTable::VoiceAudio:
        return "VoiceAudio";
    case ModuleTable::InstrumentAudio:
        return "InstrumentAudio";
    case ModuleTable::InstrumentControl:
        return "InstrumentControl";
    case ModuleTable::VoiceControl:
        return "VoiceControl";
    }
    return "Unknown";
}

// A code of a table that has a maker.
struct RegisteredKind {
    ModuleTable table;
    int code;

    const ModuleKindInfo& info() const { return *moduleKinds(table)[static_cast<std::size_t>(code)].info; }
};

std::vector<RegisteredKind> registeredKinds() {
    std::vector<RegisteredKind> kinds;
    for (ModuleTable table : kModuleTables) {
        const std::span<const ModuleKindEntry> entries = moduleKinds(table);
        for (std::size_t code = 0; code < entries.size(); ++code) {
            if (entries[code].make != nullptr) {
                kinds.push_back({table, static_cast<int>(code)});
            }
        }
    }
    return kinds;
}

// A lower-case letter, then letters and digits.
bool isLowerCamelCase(const char* text) {
    if (text == nullptr || !(*text >= 'a' && *text <= 'z')) {
        return false;
    }
    for (const char* c = text; *c != '\0'; ++c) {
        const bool letterOrDigit =
            (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
        if (!letterOrDigit) {
            return false;
        }
    }
    return true;
}

bool isEmpty(const char* text) {
    return text == nullptr || *text == '\0';
}

// Names of one list (inputs, outputs, choices, ...): each passes the check, none repeats.
template <typename Check>
void expectDistinctNames(std::span<const char* const> names, const std::string& what, Check check) {
    std::set<std::string_view> seen;
    for (const char* name : names) {
        EXPECT_TRUE(check(name)) << what << " name \"" << (name != nullptr ? name : "(null)") << "\"";
        if (name != nullptr) {
            EXPECT_TRUE(seen.insert(name).second) << what << " name \"" << name << "\" repeats";
        }
    }
}

class DeclaredKind : public ::testing::TestWithParam<RegisteredKind> {};

TEST_P(DeclaredKind, HasAKeyASummaryAndNamedInputsAndOutputs) {
    const ModuleKindInfo& info = GetParam().info();
    EXPECT_TRUE(isLowerCamelCase(info.key)) << "key \"" << info.key << "\"";
    EXPECT_FALSE(isEmpty(info.summary));
    ASSERT_EQ(info.inputNames.size(), static_cast<std::size_t>(info.inputCount));
    ASSERT_EQ(info.outputNames.size(), static_cast<std::size_t>(info.outputCount));
    expectDistinctNames(info.inputNames, "input", isLowerCamelCase);
    expectDistinctNames(info.outputNames, "output", isLowerCamelCase);
}

TEST_P(DeclaredKind, EveryParameterHasANameASummaryAndAnAcceptedDefault) {
    const ModuleKindInfo& info = GetParam().info();
    std::set<int> indices;
    std::set<std::string_view> names;
    for (const ParameterSpec& declared : info.parameters) {
        const std::string what = "parameter " + std::to_string(declared.index) + " (" +
                                 (declared.name != nullptr ? declared.name : "(null)") + ")";
        EXPECT_TRUE(indices.insert(declared.index).second) << what << ": index repeats";
        EXPECT_TRUE(isLowerCamelCase(declared.name)) << what;
        if (declared.name != nullptr) {
            EXPECT_TRUE(names.insert(declared.name).second) << what << ": name repeats";
        }
        EXPECT_FALSE(isEmpty(declared.summary)) << what;
        EXPECT_NE(declared.unit, nullptr) << what;
        if (declared.hasDefault) {
            EXPECT_GE(declared.defaultValue, declared.minimum) << what;
            EXPECT_LE(declared.defaultValue, declared.maximum) << what;
            if (declared.integer) {
                EXPECT_EQ(declared.defaultValue, std::trunc(declared.defaultValue))
                    << what << ": not a whole number";
            }
        }
        // A value the numeric form must give has no default, except in the spectral oscillator:
        // its numeric list is always complete, and for the readable form its neutral values (the
        // spreading that table mode ignores, the stages after the first) are defaults.
        if (declared.required && std::string_view(info.key) != "spectralOscillator") {
            EXPECT_FALSE(declared.hasDefault) << what << ": required, yet it has a default";
        }
        if (!declared.choices.empty()) {
            ASSERT_TRUE(declared.integer) << what << ": choices for a continuous value";
            EXPECT_EQ(static_cast<double>(declared.choices.size()),
                      static_cast<double>(declared.maximum) - declared.minimum + 1.0)
                << what << ": one choice per value from minimum to maximum";
            expectDistinctNames(declared.choices, what + " choice",
                                [](const char* name) { return !isEmpty(name); });
        }
    }
}

TEST_P(DeclaredKind, EveryModulatableRecordIsANamedRouteTarget) {
    const ModuleKindInfo& info = GetParam().info();
    ASSERT_EQ(info.routeTargets.size(), static_cast<std::size_t>(info.paramStateCount));
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < info.routeTargets.size(); ++i) {
        const RouteTargetSpec& target = info.routeTargets[i];
        const std::string what = "route target " + std::to_string(i + 1) + " (" +
                                 (target.name != nullptr ? target.name : "(null)") + ")";
        EXPECT_EQ(target.index, static_cast<int>(i + 1)) << what;
        EXPECT_TRUE(isLowerCamelCase(target.name)) << what;
        if (target.name == nullptr) {
            continue;
        }
        EXPECT_TRUE(names.insert(target.name).second) << what << ": name repeats";
        EXPECT_NE(target.unit, nullptr) << what;
        EXPECT_FALSE(isEmpty(target.summary)) << what;
        // A target that moves a settable parameter is called by that parameter's name; one that
        // moves none has a name of its own that no parameter uses.
        const ParameterSpec* moved = target.parameter != 0 ? info.parameter(target.parameter) : nullptr;
        if (target.parameter != 0) {
            ASSERT_NE(moved, nullptr) << what << ": parameter " << target.parameter << " does not exist";
            EXPECT_STREQ(target.name, moved->name) << what;
        } else {
            for (const ParameterSpec& declared : info.parameters) {
                EXPECT_STRNE(target.name, declared.name)
                    << what << ": named like parameter " << declared.index;
            }
        }
    }
}

// A test name from the kind's table, code and name, with every run of other characters than letters
// and digits as one underscore.
std::string kindTestName(const ::testing::TestParamInfo<RegisteredKind>& kind) {
    const std::string text = std::string(tableKey(kind.param.table)) + " " + std::to_string(kind.param.code) +
                             " " + kind.param.info().name;
    std::string name;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            name += c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '_') {
        name.pop_back();
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Registered, DeclaredKind, ::testing::ValuesIn(registeredKinds()), kindTestName);

class KindTable : public ::testing::TestWithParam<ModuleTable> {};

TEST_P(KindTable, KeysAreDistinct) {
    std::set<std::string_view> keys;
    for (const ModuleKindEntry& entry : moduleKinds(GetParam())) {
        if (entry.make != nullptr) {
            EXPECT_TRUE(keys.insert(entry.info->key).second)
                << entry.info->name << ": key \"" << entry.info->key << "\" repeats";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Registered, KindTable, ::testing::ValuesIn(kModuleTables),
                         [](const ::testing::TestParamInfo<ModuleTable>& table) {
                             return std::string(tableKey(table.param));
                         });

} // namespace
} // namespace tonegraph
