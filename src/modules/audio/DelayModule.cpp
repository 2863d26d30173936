#include "modules/audio/DelayModule.h"
#include "modules/audio/EffectSupport.h"

#include "dsp/Maths.h"
#include "dsp/Numeric.h"
#include "dsp/TempoSyncTable.h"
#include "engine/Instrument.h"

#include <cmath>
#include <limits>

namespace tonegraph {

namespace {

// A time of 0 (free time) would close the loop over the whole line at unit gain: the echoes
// would never die.
bool checkDelayValues(std::span<const float> values, std::string* why) {
    const float syncValue = values.size() > 0 ? values[0] : NAN;
    const bool freeTime = !(std::fabs(syncValue) < 2147483520.0f) || static_cast<int>(syncValue) == 0;
    const float timeValue = values.size() > 1 ? values[1] : NAN;
    if (freeTime && !(timeValue > 0.0f)) {
        if (why != nullptr) {
            *why = "a delay with free time (sync 0) needs a time (parameter 2) above 0 seconds";
        }
        return false;
    }
    return true;
}

constexpr const char* const kDelayRoutings[] = {"stereo", "crossed", "pingPongLeft", "pingPongRight"};
constexpr const char* const kLoopFilterSlopes[] = {"off", "6dB", "12dB"};

// A feedback of 0 dB per second or more never lets the echoes die; a song must set one. Levels stay
// below +100 dB; delays beyond the line's eight seconds are held at its end.
constexpr ParameterSpec kDelayParameters[] = {
    {.index = 1,
     .name = "sync",
     .minimum = 0.0f,
     .maximum = 19.0f,
     .integer = true,
     .summary = "The delay as a note value at the song's tempo (\"1/8\", \"1/4.\", \"1/2t\"...), or off: "
                "time sets it.",
     .choices = kTempoSyncNames},
    {.index = 2,
     .name = "time",
     .minimum = 0.0f,
     .maximum = 8.0f,
     .integer = false,
     .unit = "s",
     .hasDefault = false,
     .summary = "Echo delay while sync is off, where it must be above 0; ignored while sync is set. "
                "Changes glide slowly, so the echoes bend in pitch."},
    {.index = 3,
     .name = "feedbackDbPerSecond",
     .minimum = -10000.0f,
     .maximum = -0.01f,
     .integer = false,
     .outOfRange = OutOfRange::Reject,
     .required = true,
     .unit = "dB/s",
     .hasDefault = false,
     .summary = "How fast the echoes die away, the same whatever the delay: -60 leaves the tail 60 dB "
                "down after a second."},
    {.index = 4,
     .name = "dryDb",
     .minimum = -400.0f,
     .maximum = 100.0f,
     .integer = false,
     .unit = "dB",
     .summary = "Level of the input passed straight through."},
    {.index = 5,
     .name = "wetDb",
     .minimum = -400.0f,
     .maximum = 100.0f,
     .integer = false,
     .unit = "dB",
     .summary = "Level of the echoes."},
    {.index = 6,
     .name = "routing",
     .minimum = 0.0f,
     .maximum = 3.0f,
     .integer = true,
     .summary = "stereo: each side echoes itself; crossed: the echoes change sides on every pass; "
                "pingPongLeft/Right: the mono sum enters on that side and bounces between the two.",
     .choices = kDelayRoutings},
    {.index = 7,
     .name = "highPass",
     .minimum = 0.0f,
     .maximum = 2.0f,
     .integer = true,
     .summary = "A high-pass in the loop, 6 or 12 dB per octave: every echo passes it once more than the "
                "one before, the first echo once.",
     .choices = kLoopFilterSlopes},
    {.index = 8,
     .name = "highPassCutoff",
     .minimum = 0.0f,
     .maximum = 160.0f,
     .integer = false,
     .unit = "note",
     .summary = "The loop high-pass's cutoff as a note number (69 = 440 Hz), held to 20 Hz .. 0.45 x the "
                "sample rate."},
    {.index = 9,
     .name = "lowPass",
     .minimum = 0.0f,
     .maximum = 2.0f,
     .integer = true,
     .summary = "A low-pass in the loop, 6 or 12 dB per octave: every echo passes it once more than the "
                "one before, the first echo once.",
     .choices = kLoopFilterSlopes},
    {.index = 10,
     .name = "lowPassCutoff",
     .minimum = 0.0f,
     .maximum = 160.0f,
     .integer = false,
     .unit = "note",
     .defaultValue = 160.0f,
     .summary = "The loop low-pass's cutoff as a note number (69 = 440 Hz), held to 20 Hz .. 0.45 x the "
                "sample rate."},
};

// Route targets 1..4 move ParamState records 0..3.
constexpr RouteTargetSpec kDelayRoutes[] = {
    {1, "time", 2, "s", "Lengthens or shortens the delay (also a synchronised one), bending the echoes."},
    {2, "feedbackDbPerSecond", 3, "dB/s",
     "Speeds up or slows down the decay; a sum of 0 or above holds the echoes."},
    {3, "dryDb", 4, "dB", "Raises or lowers the dry level."},
    {4, "wetDb", 5, "dB", "Raises or lowers the echo level."},
};

constexpr const char* const kDelayInputs[] = {"in"};
constexpr const char* const kDelayOutputs[] = {"out"};

// Routing matrix: per (mode, line written) the gains of {input left, input right, left line read,
// right line read}; row = 2 x mode + line. Every row reads exactly one line, at unit gain.
constexpr float kHalfPower = 0.70710677f; // 1/sqrt(2): the mono sum at the level of one side
constexpr float kRouting[8][4] = {
    // 0: stereo, each side echoes itself
    {1.0f, 0.0f, 1.0f, 0.0f},
    {0.0f, 1.0f, 0.0f, 1.0f},
    // 1: crossed, each side echoes the other
    {0.0f, 1.0f, 0.0f, 1.0f},
    {1.0f, 0.0f, 1.0f, 0.0f},
    // 2: ping-pong, the mono sum enters on the left
    {kHalfPower, kHalfPower, 0.0f, 1.0f},
    {0.0f, 0.0f, 1.0f, 0.0f},
    // 3: ping-pong, the mono sum enters on the right
    {0.0f, 0.0f, 0.0f, 1.0f},
    {kHalfPower, kHalfPower, 1.0f, 0.0f},
};

// Gain of one pass round the loop for a decay of db (dB per second) over seconds; a decay above
// 0 would grow and is held at 0, NaN gives no feedback.
float loopGain(double db, double seconds) noexcept {
    if (!(db <= 0.0)) {
        db = db > 0.0 ? 0.0 : -std::numeric_limits<double>::infinity();
    }
    return static_cast<float>(maths::pow(10.0, db * seconds * 0.05));
}

} // namespace

const ModuleKindInfo DelayModule::kKind{
    .name = "DelayModule",
    .inputCount = 1,
    .outputCount = 1,
    .paramStateCount = 4,
    .parameters = kDelayParameters,
    .checkValues = checkDelayValues,
    .key = "delay",
    .summary = "Stereo echo with a free or tempo-synchronised time, a decay in dB per second, a routing "
               "between the sides and optional filters in the loop.",
    .inputNames = kDelayInputs,
    .outputNames = kDelayOutputs,
    .routeTargets = kDelayRoutes,
};

DelayModule::DelayModule(Voice* ownerVoice, Instrument* ownerInstrument, int slotNumber, int kindCode)
    : Module(ownerVoice, ownerInstrument, slotNumber, kindCode, 1, 1, 4),
      highPass(std::make_unique<FilterModule>(nullptr, ownerInstrument, slotNumber, 1, 1, false)),
      lowPass(std::make_unique<FilterModule>(nullptr, ownerInstrument, slotNumber, 1, 1, false)) {
    highPass->setParameter(1, static_cast<float>(FilterModule::HighPass));
    lowPass->setParameter(1, static_cast<float>(FilterModule::LowPass));
    // Time changes glide slowly, so the pitch of the echoes bends gently.
    params[0].smoothing = 0.003f;
    params[0].maxSlope = 0.0005f;
}

DelayModule::~DelayModule() = default;

void DelayModule::setParameter(int index, float value) {
    switch (index) {
    case 1:
        sync = settingIndex(value, 0, kTempoSyncCount - 1);
        break;
    case 2:
        noteParameterChange(0, value, time);
        time = value;
        break;
    case 3:
        noteParameterChange(1, value, feedback);
        feedback = value;
        break;
    case 4:
        noteParameterChange(2, value, dryLevel);
        dryLevel = value;
        break;
    case 5:
        noteParameterChange(3, value, wetLevel);
        wetLevel = value;
        break;
    case 6:
        routing = settingIndex(value, 0, 3);
        break;
    case 7:
    case 9: {
        const int order = settingIndex(value, 0, 2);
        FilterModule& filter = index == 7 ? *highPass : *lowPass;
        if (order > 0) {
            // Slope 0.25 or 1.25, truncated by the filter: first or second order.
            filter.setParameter(2, order == 1 ? 0.25f : 1.25f);
            (index == 7 ? highPassNote : lowPassNote) = std::numeric_limits<double>::quiet_NaN();
        }
        (index == 7 ? highPassOn : lowPassOn) = order > 0;
        break;
    }
    case 8:
        highPass->setParameter(3, value);
        break;
    case 10:
        lowPass->setParameter(3, value);
        break;
    default:
        break;
    }
}

void DelayModule::start(int key, int velocity) {
    Module::start(key, velocity);
    firstBlock = true;
    highPass->start(key, velocity);
    lowPass->start(key, velocity);
}

void DelayModule::setSampleRate(float rate) {
    Module::setSampleRate(rate);
    line.reset();
    const double seconds = 8.0; // the longest echo the line must hold
    const double samples = std::ceil(static_cast<double>(rate) * seconds);
    length = samples >= 1.0 && samples <= 1073741824.0
                 ? static_cast<int>(nextPowerOfTwo(static_cast<std::uint32_t>(samples)))
                 : 0;
    lineMask = length - 1;
    if (length > 0) {
        line = std::make_unique<SignalBuffer>(2, length);
    }
    writePos = 0;
    highPass->setSampleRate(rate);
    lowPass->setSampleRate(rate);
    highPassNote = lowPassNote = std::numeric_limits<double>::quiet_NaN();
}

void DelayModule::setBlockSize(int frames) {
    Module::setBlockSize(frames);
    highPass->setBlockSize(frames);
    lowPass->setBlockSize(frames);
}

double DelayModule::baseDelay() const noexcept {
    if (sync == 0) {
        return time;
    }
    // One cycle of the table entry: a value of 4 cycles per bar lasts one beat.
    const double cyclesPerSecond = static_cast<double>(kTempoSyncTable[static_cast<std::size_t>(sync)]) *
                                   (instrument != nullptr ? instrument->beatsPerSecond : 0.0f);
    return cyclesPerSecond > 0.0 ? 4.0 / cyclesPerSecond : std::numeric_limits<double>::infinity();
}

double DelayModule::longestDelay(int frames) const noexcept {
    // The output reads the line after the whole block has been written: a delay of more than
    // length - frames would meet samples the block has already overwritten.
    return static_cast<double>(length - frames);
}

float DelayModule::ownLatency() {
    if (length == 0 || !(sampleRate > 0.0f)) {
        return 0.0f;
    }
    const double frames = blockSize > 0 ? blockSize : 256;
    const double delay = limitTo(baseDelay() * sampleRate, 1.0, longestDelay(static_cast<int>(frames)));
    return static_cast<float>(delay / sampleRate + (sync != 0 ? 0.1 : 0.0));
}

void DelayModule::evaluateStages(int points, int step, int frames) noexcept {
    const double rate = sampleRate;
    const double longest = longestDelay(frames);
    const double base = baseDelay();
    // The feedback gain belongs to the set time (not its modulation): the decay per second holds.
    const double loopSeconds = limitTo(base * rate, 1.0, longest) / rate;
    for (int k = firstBlock ? 0 : 1; k <= points; ++k) {
        const int t = k * step;
        // At least one sample: a read must never reach the place about to be written.
        const double delay = limitTo((modulationAt(0, t, true) + base) * rate, 1.0, longest);
        stagePosition[k] = static_cast<float>(static_cast<double>(writePos + t) - delay);
        const std::pair<double, double> decay{modulationAt(1, t, true) + static_cast<double>(feedback),
                                              loopSeconds};
        stageFeedback[k] = feedbackGain(decay, [](const auto& d) { return loopGain(d.first, d.second); });
        stageDry[k] = dryLevelGain(modulationAt(2, t, true) + static_cast<double>(dryLevel), exactLevelGain);
        stageWet[k] = wetLevelGain(modulationAt(3, t, true) + static_cast<double>(wetLevel), exactLevelGain);
    }
    if (firstBlock) {
        readPos = stagePosition[0];
        fbGain = stageFeedback[0];
        dryGain = stageDry[0];
        wetGain = stageWet[0];
    }
}

void DelayModule::writeLines(const SignalBuffer& in, int points, int step) noexcept {
    const float* inLeft = in.channel[0];
    const float* inRight = in.channel[in.channelCount > 1 ? 1 : 0];
    const float stepScale = 1.0f / static_cast<float>(step);
    const int mask = lineMask;
    const int frames = points * step;
    // The left line is written before the right one. Both read at the same positions with the same
    // gain, so they can be written side by side, sample by sample, unless the left line reads the
    // right one at a delay shorter than the block (it would then see this block's right samples).
    bool sideBySide = kRouting[2 * routing][2] != 0.0f;
    if (!sideBySide) {
        float shortest = static_cast<float>(writePos) - readPos;
        for (int k = 1; k <= points; ++k) {
            const float delay = static_cast<float>(writePos + k * step) - stagePosition[k];
            shortest = delay < shortest ? delay : shortest;
        }
        sideBySide = shortest >= static_cast<float>(frames + 2);
    }
    const float* rows[2] = {kRouting[2 * routing], kRouting[2 * routing + 1]};
    const float* sources[2];
    for (int c = 0; c < 2; ++c) {
        sources[c] = line->channel[rows[c][2] != 0.0f ? 0 : 1];
    }
    float* targets[2] = {line->channel[0], line->channel[1]};
    float endGain = fbGain;
    for (int c = 0; c < (sideBySide ? 1 : 2); ++c) {
        float position = readPos;
        float gain = fbGain;
        int w = writePos;
        for (int k = 0; k < points; ++k) {
            const float positionStep = (stagePosition[k + 1] - position) * stepScale;
            const float gainStep = (stageFeedback[k + 1] - gain) * stepScale;
            for (int t = k * step; t < (k + 1) * step; ++t) {
                int i = static_cast<int>(position);
                if (static_cast<float>(i) > position) {
                    --i; // floor for negative positions
                }
                const float f = position - static_cast<float>(i);
                const int a = i & mask;
                const int b = (i + 1) & mask;
                if (sideBySide) {
                    targets[0][w & mask] = ((1.0f - f) * sources[0][a] + f * sources[0][b]) * gain +
                                           inRight[t] * rows[0][1] + inLeft[t] * rows[0][0];
                    targets[1][w & mask] = ((1.0f - f) * sources[1][a] + f * sources[1][b]) * gain +
                                           inRight[t] * rows[1][1] + inLeft[t] * rows[1][0];
                } else {
                    targets[c][w & mask] = ((1.0f - f) * sources[c][a] + f * sources[c][b]) * gain +
                                           inRight[t] * rows[c][1] + inLeft[t] * rows[c][0];
                }
                ++w;
                gain += gainStep;
                position += positionStep;
            }
        }
        endGain = gain;
    }
    fbGain = endGain;
}

void DelayModule::filterWritten(FilterModule& filter, double& designedNote, int frames) noexcept {
    BiquadCascade& left = filter.cascades[0];
    BiquadCascade& right = filter.cascades[1];
    // The design depends on the cutoff, the slope and the sample rate; while none of them changes,
    // the cascades keep the one they hold (nothing else writes their coefficients).
    if (!(filter.cutoffNote() == designedNote)) {
        const double frequency = maths::pow(2.0, (filter.cutoffNote() - 69.0) / 12.0) * 440.0;
        filter.design(frequency, 0.0, 0.0, 0.0, left, FilterModule::Bank::Sections);
        left.copyDesignFrom(left);
        right.copyDesignFrom(left);
        designedNote = filter.cutoffNote();
    }
    // The region just written, in up to two pieces where it passes the end of the line.
    const int first = frames < length - writePos ? frames : length - writePos;
    float* leftLine = line->channel[0];
    float* rightLine = line->channel[1];
    BiquadCascade::processPair(left, right, leftLine + writePos, leftLine + writePos, rightLine + writePos,
                               rightLine + writePos, first);
    if (first < frames) {
        BiquadCascade::processPair(left, right, leftLine, leftLine, rightLine, rightLine, frames - first);
    }
}

void DelayModule::readLines(const SignalBuffer& in, SignalBuffer& out, int points, int step) noexcept {
    // Both channels read at the same positions with the same levels: one pass serves both.
    const float stepScale = 1.0f / static_cast<float>(step);
    const float* lineLeft = line->channel[0];
    const float* lineRight = line->channel[1];
    const float* inLeft = in.channel[0];
    const float* inRight = in.channel[in.channelCount > 1 ? 1 : 0];
    float* outLeft = out.channel[0];
    float* outRight = out.channel[1];
    const int mask = lineMask;
    float position = readPos;
    float dry = dryGain;
    float wet = wetGain;
    for (int k = 0; k < points; ++k) {
        const float positionStep = (stagePosition[k + 1] - position) * stepScale;
        const float dryStep = (stageDry[k + 1] - dry) * stepScale;
        const float wetStep = (stageWet[k + 1] - wet) * stepScale;
        for (int t = k * step; t < (k + 1) * step; ++t) {
            int i = static_cast<int>(position);
            if (static_cast<float>(i) > position) {
                --i;
            }
            const float f = position - static_cast<float>(i);
            const int a = i & mask;
            const int b = (i + 1) & mask;
            // The input is read before the output is written: the delay may work in place.
            const float left = inLeft[t];
            const float right = inRight[t];
            outLeft[t] = wet * ((1.0f - f) * lineLeft[a] + f * lineLeft[b]) + dry * left;
            outRight[t] = wet * ((1.0f - f) * lineRight[a] + f * lineRight[b]) + dry * right;
            position += positionStep;
            dry += dryStep;
            wet += wetStep;
        }
    }
    readPos = position;
    dryGain = dry;
    wetGain = wet;
}

bool DelayModule::readsBehindBlock(int points, int step, int frames) const noexcept {
    // The positions run in straight lines between the stage values, so the shortest and the
    // longest delay are found at those; each addition of the ramp may stray by half a unit in
    // the last place of the position, which the margin covers.
    float shortest = static_cast<float>(writePos) - readPos;
    float longest = shortest;
    float farthest = std::fabs(readPos);
    for (int k = 1; k <= points; ++k) {
        const float delay = static_cast<float>(writePos + k * step) - stagePosition[k];
        shortest = delay < shortest ? delay : shortest;
        longest = delay > longest ? delay : longest;
        farthest = std::fabs(stagePosition[k]) > farthest ? std::fabs(stagePosition[k]) : farthest;
    }
    const float stray = static_cast<float>(frames) * std::ldexp(1.0f, std::ilogb(farthest + 1.0f) - 23);
    // Near side: the reads stay before the block's first write. Far side: reading after the
    // writes (as the output does) must not meet the block's own samples coming round the line.
    const float margin = 2.0f + stray;
    return shortest >= static_cast<float>(frames) + margin &&
           longest <= static_cast<float>(length - frames) - margin;
}

void DelayModule::readEchoes(int points, int step) noexcept {
    const float stepScale = 1.0f / static_cast<float>(step);
    const float* lineLeft = line->channel[0];
    const float* lineRight = line->channel[1];
    const int mask = lineMask;
    float position = readPos;
    for (int k = 0; k < points; ++k) {
        const int begin = k * step;
        const float positionStep = (stagePosition[k + 1] - position) * stepScale;
        if (positionStep == 1.0f && isExactRamp(position, 1.0f, step)) {
            // A steady delay: the position moves by whole samples, so the fraction stays and the
            // neighbours follow one another.
            int i = static_cast<int>(position);
            if (static_cast<float>(i) > position) {
                --i; // floor for negative positions
            }
            const float f = position - static_cast<float>(i);
            readRingRun(lineLeft, mask, i, f, echo[0] + begin, step);
            readRingRun(lineRight, mask, i, f, echo[1] + begin, step);
            position += static_cast<float>(step);
            continue;
        }
        float positions[kEchoFrames];
        position = fillRamp(positions, position, positionStep, step);
        for (int n = 0; n < step; ++n) {
            const float p = positions[n];
            int i = static_cast<int>(p);
            if (static_cast<float>(i) > p) {
                --i;
            }
            const float f = p - static_cast<float>(i);
            const int a = i & mask;
            const int b = (i + 1) & mask;
            echo[0][begin + n] = (1.0f - f) * lineLeft[a] + f * lineLeft[b];
            echo[1][begin + n] = (1.0f - f) * lineRight[a] + f * lineRight[b];
        }
    }
    readPos = position;
}

void DelayModule::writeEchoes(const SignalBuffer& in, int points, int step) noexcept {
    const float* inLeft = in.channel[0];
    const float* inRight = in.channel[in.channelCount > 1 ? 1 : 0];
    const float stepScale = 1.0f / static_cast<float>(step);
    const int mask = lineMask;
    const float* rows[2] = {kRouting[2 * routing], kRouting[2 * routing + 1]};
    float gain = fbGain;
    int w = writePos;
    for (int k = 0; k < points; ++k) {
        const int begin = k * step;
        const float gainStep = (stageFeedback[k + 1] - gain) * stepScale;
        float gains[kEchoFrames];
        gain = fillRamp(gains, gain, gainStep, step);
        for (int c = 0; c < 2; ++c) {
            const float* row = rows[c];
            const float* echoes = echo[row[2] != 0.0f ? 0 : 1] + begin;
            const float* left = inLeft + begin;
            const float* right = inRight + begin;
            float* target = line->channel[c];
            forRingRuns(mask, w, step, [&](int at, int n, int run) {
                for (int j = n; j < n + run; ++j) {
                    target[at + j - n] = echoes[j] * gains[j] + right[j] * row[1] + left[j] * row[0];
                }
            });
        }
        w += step;
    }
    fbGain = gain;
}

void DelayModule::mixEchoes(const SignalBuffer& in, SignalBuffer& out, int points, int step) noexcept {
    const float stepScale = 1.0f / static_cast<float>(step);
    const float* inLeft = in.channel[0];
    const float* inRight = in.channel[in.channelCount > 1 ? 1 : 0];
    float* outLeft = out.channel[0];
    float* outRight = out.channel[1];
    float dry = dryGain;
    float wet = wetGain;
    for (int k = 0; k < points; ++k) {
        const int begin = k * step;
        const float dryStep = (stageDry[k + 1] - dry) * stepScale;
        const float wetStep = (stageWet[k + 1] - wet) * stepScale;
        float dries[kEchoFrames];
        float wets[kEchoFrames];
        dry = fillRamp(dries, dry, dryStep, step);
        wet = fillRamp(wets, wet, wetStep, step);
        for (int n = 0; n < step; ++n) {
            const int t = begin + n;
            // The input is read before the output is written: the delay may work in place.
            const float left = inLeft[t];
            const float right = inRight[t];
            outLeft[t] = wets[n] * echo[0][t] + dries[n] * left;
            outRight[t] = wets[n] * echo[1][t] + dries[n] * right;
        }
    }
    dryGain = dry;
    wetGain = wet;
}

void DelayModule::process(int frames) noexcept {
    advanceAllSmoothing(frames);
    SignalBuffer& out = *outputs[0];
    SignalBuffer* in = inputBuffer(0);
    if (in == nullptr || line == nullptr || frames <= 0 || frames >= length) {
        out.clear();
        return;
    }
    in->addNoise();
    ModulationGrid grid = finestModulationGrid(frames);
    if (grid.points > kMaxSubBlocks || grid.points * grid.step != frames) {
        grid = {1, frames};
    }
    evaluateStages(grid.points, grid.step, frames);
    // When the delay spans the block, nothing the block writes is read back in it: both lines are
    // read once, first, and those echoes serve the feedback and the output alike. Otherwise each
    // stage reads as it goes. Both stages start from the block-start values; the write stage moves
    // the feedback gain on, the read stage the position and the levels.
    const bool readAhead = frames <= kEchoFrames && readsBehindBlock(grid.points, grid.step, frames);
    if (readAhead) {
        readEchoes(grid.points, grid.step);
        writeEchoes(*in, grid.points, grid.step);
    } else {
        writeLines(*in, grid.points, grid.step);
    }
    if (highPassOn) {
        filterWritten(*highPass, highPassNote, frames);
    }
    if (lowPassOn) {
        filterWritten(*lowPass, lowPassNote, frames);
    }
    if (readAhead) {
        mixEchoes(*in, out, grid.points, grid.step);
    } else {
        readLines(*in, out, grid.points, grid.step);
    }
    writePos += frames;
    if (writePos >= length) {
        writePos -= length;
        readPos -= static_cast<float>(length);
    }
    firstBlock = false;
}

} // namespace tonegraph
