// End to end: an LFO routed by a real route event to the level of a gain module, in a small
// instrument built through its events, modulates the rendered sound at the LFO's rate.
#include "AllocationCounter.h"
#include "modules/control/ControlProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace tonegraph {
namespace {

using testing::connectCommand;
using testing::controlAddress;
using testing::createCommand;

constexpr double kPi = std::numbers::pi;
constexpr double kToneHz = 2000.0;
constexpr double kToneAmplitude = 0.5;

// A steady sine tone from the note start on: the voice's sound source. Only a started voice
// sounds (the others stay idle).
class ToneSource : public Module {
public:
    ToneSource(Voice* voice, Instrument* instrument, int slot)
        : Module(voice, instrument, slot, 102, 1, 0, 0) {}
    void process(int frames) noexcept override {
        SignalBuffer& out = *outputs[0];
        for (int n = 0; n < frames; ++n) {
            const float value =
                static_cast<float>(kToneAmplitude * std::sin(2.0 * kPi * kToneHz * (frame + n) / 44100.0));
            out.channel[0][n] = value;
            out.channel[1][n] = value;
        }
        frame += frames;
    }
    void start(int key, int velocity) override {
        Module::start(key, velocity);
        frame = 0;
        playing = true;
    }
    bool isActive(bool mark) override {
        if (!activeMark && playing && mark) {
            activeMark = true;
        }
        return activeMark;
    }
    long frame = 0;
    bool playing = false;
};

// Voice: tone (audio slot 1) -> four-input gain (slot 32). Instrument: voice sum (slot 0) ->
// one-input gain (slot 29). A raised-cosine LFO of `rate` Hz, in a voice control slot or the
// instrument control patch, swings the level of one of the gains between 0 and -depth dB.
std::unique_ptr<Instrument> buildInstrument(bool voiceLfo, float rate, float depth) {
    auto instrument = testing::makeInstrument();
    Instrument& in = *instrument;
    for (int v = 0; v < kVoiceCount; ++v) {
        Voice& voice = in.voice(v);
        testing::placeModule(voice.audioPatch, std::make_unique<ToneSource>(&voice, &in, 1));
    }
    in.postEdit(createCommand(kVoiceAudioPatch, 3, 32));
    in.postEdit(connectCommand(kVoiceAudioPatch, 1, 0, 32, 0));
    in.postEdit(createCommand(kInstrumentAudioPatch, 4, 0));
    in.postEdit(createCommand(kInstrumentAudioPatch, 5, 29));
    in.postEdit(connectCommand(kInstrumentAudioPatch, 0, 0, 29, 0));
    const int lfoSlot = voiceLfo ? 16 : 3;
    in.postEdit(createCommand(kControlPatch, 0, lfoSlot));
    in.postParameter(controlAddress(lfoSlot, 1), 0.0f); // raised cosine
    in.postParameter(controlAddress(lfoSlot, 3), rate);
    in.postParameter(controlAddress(lfoSlot, 4), 1.0f);
    RouteCommand route;
    route.op = static_cast<int>(RouteOp::AddRoute);
    route.targetParameter = voiceLfo ? 32001 : 1029001; // level of input 1
    route.sourceId = 2000000 + lfoSlot * 1000;
    route.amount = -depth;
    in.postRoute(route);
    in.processEvents(0);
    in.broadcastFinishBuild();
    return instrument;
}

// Level in dB of each 10 ms window (20 cycles of the tone).
std::vector<double> windowLevels(const std::vector<float>& signal, int window) {
    std::vector<double> levels;
    for (std::size_t start = 0; start + window <= signal.size(); start += window) {
        double energy = 0.0;
        for (int i = 0; i < window; ++i) {
            energy += static_cast<double>(signal[start + i]) * signal[start + i];
        }
        levels.push_back(10.0 * std::log10(energy / window));
    }
    return levels;
}

// Frequency (Hz) of the strongest component between 0.5 and 20 Hz of a series sampled at rate.
double strongestFrequency(const std::vector<double>& series, double rate) {
    double mean = 0.0;
    for (double v : series) {
        mean += v;
    }
    mean /= static_cast<double>(series.size());
    double best = 0.0;
    double bestPower = -1.0;
    for (double f = 0.5; f <= 20.0; f += 0.01) {
        double re = 0.0;
        double im = 0.0;
        for (std::size_t k = 0; k < series.size(); ++k) {
            const double angle = 2.0 * kPi * f * static_cast<double>(k) / rate;
            re += (series[k] - mean) * std::cos(angle);
            im += (series[k] - mean) * std::sin(angle);
        }
        if (re * re + im * im > bestPower) {
            bestPower = re * re + im * im;
            best = f;
        }
    }
    return best;
}

TEST(ControlRouting, RoutedLfoModulatesTheRenderedLevelAtItsRate) {
    const float rate = 4.0f;
    const float depth = 20.0f;
    for (const bool voiceLfo : {true, false}) {
        auto instrument = buildInstrument(voiceLfo, rate, depth);
        Instrument& in = *instrument;
        SignalBuffer master(2, kBlockFrames);
        in.postNoteOn(60, 127);
        const int blocks = 400;
        std::vector<float> rendered;
        rendered.reserve(static_cast<std::size_t>(blocks) * kBlockFrames);
        std::size_t allocations = 0;
        for (int b = 0; b < blocks; ++b) {
            if (b == 1) {
                allocations = testing::heapAllocations();
            }
            master.clear();
            in.render(master);
            in.advanceBeat();
            if (b >= 1) {
                EXPECT_EQ(testing::heapAllocations(), allocations) << "block " << b;
            }
            rendered.insert(rendered.end(), master.channel[0], master.channel[0] + kBlockFrames);
        }
        const int window = 441;
        const std::vector<double> levels = windowLevels(rendered, window);
        const double windowsPerSecond = 44100.0 / window;
        EXPECT_NEAR(strongestFrequency(levels, windowsPerSecond), rate, 0.05) << voiceLfo;

        // The level in dB follows the raised cosine from 0 dB at the note start (or at beat 0) down
        // to -depth, up to the averaging of the windows.
        const double full = 20.0 * std::log10(kToneAmplitude / std::sqrt(2.0));
        double largestError = 0.0;
        double lowest = 0.0;
        double highest = -1000.0;
        for (std::size_t k = 0; k < levels.size(); ++k) {
            const double t = (static_cast<double>(k) + 0.5) / windowsPerSecond;
            const double expected = full - depth * (0.5 - 0.5 * std::cos(2.0 * kPi * rate * t));
            largestError = std::max(largestError, std::abs(levels[k] - expected));
            lowest = std::min(lowest, levels[k] - full);
            highest = std::max(highest, levels[k] - full);
        }
        EXPECT_LT(largestError, 0.3) << voiceLfo;
        EXPECT_NEAR(highest, 0.0, 0.2);
        EXPECT_NEAR(lowest, -depth, 0.5);
    }
}

} // namespace
} // namespace tonegraph
