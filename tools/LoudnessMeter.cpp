// The loudness meter: libebur128 states for the signal, its mono sum and the running section, fed
// from one float copy of each run of frames.
#include "tools/LoudnessMeter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>

namespace tonegraph {
namespace {

// The library's destroy call takes the address of the pointer, so the deleter passes the address
// of its own copy; the unique_ptr releases each state exactly once.
struct Ebur128Destroy {
    void operator()(ebur128_state* state) const noexcept { ebur128_destroy(&state); }
};
using Ebur128 = std::unique_ptr<ebur128_state, Ebur128Destroy>;

// All three meters (whole, mono, section) are two-channel states built here; a failed init becomes
// std::bad_alloc, so a held state is never null.
Ebur128 makeStereoState(int sampleRate, int mode) {
    ebur128_state* state = ebur128_init(2, static_cast<unsigned long>(sampleRate), mode);
    if (state == nullptr) {
        throw std::bad_alloc();
    }
    return Ebur128(state);
}

// Preset to -inf, which is what comes back if the call leaves the value unwritten.
double globalLoudness(ebur128_state* state) {
    double lufs = -HUGE_VAL;
    ebur128_loudness_global(state, &lufs);
    return lufs;
}

// A linear amplitude (1 = full scale) in dB; -inf for 0.
double amplitudeDb(double amplitude) {
    // For example, 0.5 gives 20 * log10(0.5) ≈ -6.02 dB and 1 gives 0 dB.
    return amplitude > 0.0 ? 20.0 * std::log10(amplitude) : -std::numeric_limits<double>::infinity();
}

// Frames converted and fed at a time.
constexpr std::size_t kChunkFrames = 1024;

} // namespace

// Kept behind a pointer, so the moves of LoudnessMeter only hand over that pointer. `frames`
// counts every frame fed, which is also the position in the signal that section boundaries are
// compared with.
struct LoudnessMeter::State {
    int rate = 44100;
    Ebur128 whole;
    Ebur128 mono;
    long long frames = 0;
    // Sums for the correlation.
    double sumLeftRight = 0.0;
    double sumLeftSquared = 0.0;
    double sumRightSquared = 0.0;
    // Sections (rowsPerSection 0: none).
    double rowFrames = 0.0;
    int rowsPerSection = 0;
    int gridFrames = 1;
    Ebur128 section; // the running section
    int sectionIndex = 0;
    long long sectionEnd = 0; // where the next section begins
    std::vector<LoudnessSection> finished;
    // Both buffers hold kChunkFrames stereo frames, so feed() and the 16-bit add() must never pass
    // more than kChunkFrames frames at once.
    float monoFrames[kChunkFrames * 2];
    float floatFrames[kChunkFrames * 2];

    // The first frame of a row: its time, rowFrames * row, moved up to the grid. The product is
    // exact in double for a float row length and any row count below 2^29, so the boundaries land
    // where the sequencer's row clock puts them.
    long long rowStart(long long row) const {
        const double time = rowFrames * static_cast<double>(row);
        // Example: rowFrames 5512.5, gridFrames 64, row 3 gives time 16537.5; 16537.5 / 64 ≈
        // 258.4, rounded up to 259, so the row starts at frame 16576.
        return static_cast<long long>(std::ceil(time / gridFrames)) * gridFrames;
    }
    long long sectionStart(int index) const {
        return rowStart(static_cast<long long>(index) * rowsPerSection);
    }

    // Feeds one run to every active state. The caller keeps count within kChunkFrames and, when
    // sections are on, keeps the run from crossing sectionEnd.
    void feed(const float* interleaved, std::size_t count) {
        ebur128_add_frames_float(whole.get(), interleaved, count);
        for (std::size_t i = 0; i < count; ++i) {
            const float left = interleaved[2 * i];
            const float right = interleaved[2 * i + 1];
            // The mono sum goes into both channels of a two-channel state, so monoSum() weighs it
            // as a stereo signal with identical sides.
            const float sum = 0.5f * (left + right);
            monoFrames[2 * i] = sum;
            monoFrames[2 * i + 1] = sum;
            // The products are summed in double so long signals keep their precision for
            // correlation().
            sumLeftRight += static_cast<double>(left) * right;
            sumLeftSquared += static_cast<double>(left) * left;
            sumRightSquared += static_cast<double>(right) * right;
        }
        ebur128_add_frames_float(mono.get(), monoFrames, count);
        if (section) {
            ebur128_add_frames_float(section.get(), interleaved, count);
        }
        frames += static_cast<long long>(count);
    }

    void closeSection() {
        LoudnessSection done;
        done.firstRow = sectionIndex * rowsPerSection;
        done.rows = rowsPerSection;
        done.firstFrame = sectionStart(sectionIndex);
        // Zero when the grid puts this section's start and the next one's on the same frame.
        done.frames = sectionEnd - done.firstFrame;
        done.loudness = globalLoudness(section.get());
        finished.push_back(done);
        ++sectionIndex;
        sectionEnd = sectionStart(sectionIndex + 1);
        // A fresh state per section, so each section's gating sees only its own frames.
        section = makeStereoState(rate, EBUR128_MODE_I);
    }
};

LoudnessMeter::LoudnessMeter(int sampleRate) : state(std::make_unique<State>()) {
    state->rate = sampleRate;
    // Loudness range and true peak are read only from `whole`, so only it needs those modes; the
    // mono and section states only need integrated loudness.
    state->whole = makeStereoState(sampleRate, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    state->mono = makeStereoState(sampleRate, EBUR128_MODE_I);
}

LoudnessMeter::~LoudnessMeter() = default;
LoudnessMeter::LoudnessMeter(LoudnessMeter&&) noexcept = default;
LoudnessMeter& LoudnessMeter::operator=(LoudnessMeter&&) noexcept = default;

void LoudnessMeter::measureSections(double rowFrames, int rowsPerSection, int gridFrames) {
    // The negated test also refuses a NaN row length. Sections are counted from frame 0, so frames
    // must not have been added yet.
    if (!(rowFrames > 0.0) || rowsPerSection < 1 || gridFrames < 1 || state->frames != 0) {
        throw std::invalid_argument("LoudnessMeter::measureSections: bad arguments or frames already added");
    }
    state->rowFrames = rowFrames;
    state->rowsPerSection = rowsPerSection;
    state->gridFrames = gridFrames;
    state->sectionIndex = 0;
    // Section 0 starts at rowStart(0) = 0, so the running section ends where section 1 starts.
    state->sectionEnd = state->sectionStart(1);
    state->section = makeStereoState(state->rate, EBUR128_MODE_I);
}

void LoudnessMeter::add(const float* frames, std::size_t count) {
    State& s = *state;
    while (count > 0) {
        std::size_t run = std::min(count, kChunkFrames);
        if (s.section) {
            // Example: sectionEnd 3000, frames 2500, count 2000 gives a run of min(2000, 1024,
            // 500) = 500. The section then closes exactly at its end, and the rest goes to the
            // next section.
            run = std::min(run, static_cast<std::size_t>(s.sectionEnd - s.frames));
        }
        s.feed(frames, run);
        frames += 2 * run;
        count -= run;
        // A loop: a section too short to hold a frame closes at once.
        while (s.section && s.frames >= s.sectionEnd) {
            s.closeSection();
        }
    }
}

void LoudnessMeter::add(const std::int16_t* frames, std::size_t count) {
    while (count > 0) {
        const std::size_t run = std::min(count, kChunkFrames);
        for (std::size_t i = 0; i < 2 * run; ++i) {
            // -32768 maps to -1.0 and 32767 to just below +1.
            state->floatFrames[i] = static_cast<float>(frames[i]) / 32768.0f;
        }
        // Each converted chunk goes through the float add(), which does the section splitting.
        add(state->floatFrames, run);
        frames += 2 * run;
        count -= run;
    }
}

long long LoudnessMeter::frames() const noexcept {
    return state->frames;
}

int LoudnessMeter::sampleRate() const noexcept {
    return state->rate;
}

double LoudnessMeter::integrated() const {
    return globalLoudness(state->whole.get());
}

namespace {

// The larger of the two channels' peaks as one of the library's peak readers gives them, in dB.
double largerPeakDb(ebur128_state* meter, int (*readPeak)(ebur128_state*, unsigned int, double*)) {
    // Starting at 0 means silence gives amplitudeDb(0) = -inf.
    double peak = 0.0;
    for (unsigned channel = 0; channel < 2; ++channel) {
        double channelPeak = 0.0;
        readPeak(meter, channel, &channelPeak);
        peak = std::max(peak, channelPeak);
    }
    return amplitudeDb(peak);
}

} // namespace

double LoudnessMeter::loudnessRange() const {
    // Stays 0 if the library writes nothing.
    double range = 0.0;
    ebur128_loudness_range(state->whole.get(), &range);
    return range;
}

double LoudnessMeter::truePeak() const {
    return largerPeakDb(state->whole.get(), &ebur128_true_peak);
}

double LoudnessMeter::samplePeak() const {
    return largerPeakDb(state->whole.get(), &ebur128_sample_peak);
}

double LoudnessMeter::shortTerm() const {
    double lufs = -HUGE_VAL;
    ebur128_loudness_shortterm(state->whole.get(), &lufs);
    return lufs;
}

double LoudnessMeter::momentary() const {
    double lufs = -HUGE_VAL;
    ebur128_loudness_momentary(state->whole.get(), &lufs);
    return lufs;
}

double LoudnessMeter::monoSum() const {
    return globalLoudness(state->mono.get());
}

double LoudnessMeter::monoLoss() const {
    const double stereo = integrated();
    // On silence, stereo and mono are both -inf; returning 0 avoids inf minus inf. Example: -14
    // LUFS stereo and -17 LUFS mono give a loss of 3 dB.
    if (std::isinf(stereo)) {
        return 0.0;
    }
    return stereo - monoSum(); // +inf when the sum is silent
}

double LoudnessMeter::correlation() const {
    const State& s = *state;
    // Prevents a division by zero when either channel has had only zero samples.
    if (s.sumLeftSquared <= 0.0 || s.sumRightSquared <= 0.0) {
        return 0.0;
    }
    return s.sumLeftRight / std::sqrt(s.sumLeftSquared * s.sumRightSquared);
}

std::vector<LoudnessSection> LoudnessMeter::sections() const {
    const State& s = *state;
    std::vector<LoudnessSection> all = s.finished;
    // The running section is listed only once it holds at least one frame past its start.
    const long long start = s.section ? s.sectionStart(s.sectionIndex) : 0;
    if (s.section && s.frames > start) {
        LoudnessSection running;
        running.firstRow = s.sectionIndex * s.rowsPerSection;
        // Counts the rows that have begun. Example: rowFrames 100, gridFrames 1, rowsPerSection 4,
        // section 0, 250 frames: rows start at 0, 100 and 200, all before 250, but not 300, so
        // rows is 3.
        while (running.rows < s.rowsPerSection && s.rowStart(running.firstRow + running.rows) < s.frames) {
            ++running.rows;
        }
        running.firstFrame = start;
        running.frames = s.frames - start;
        running.loudness = globalLoudness(s.section.get());
        all.push_back(running);
    }
    return all;
}

std::string loudnessSummary(const LoudnessMeter& meter) {
    // snprintf cuts anything longer than 199 characters, so the returned line is always
    // terminated.
    char line[200];
    std::snprintf(line, sizeof line,
                  "integrated %.1f LUFS, loudness range %.1f LU, true peak %.1f dBTP, mono sum %.1f LUFS "
                  "(loses %.1f dB), L/R correlation %.2f",
                  meter.integrated(), meter.loudnessRange(), meter.truePeak(), meter.monoSum(),
                  meter.monoLoss(), meter.correlation());
    return line;
}

std::string sectionTable(const std::vector<LoudnessSection>& sections, int sampleRate) {
    std::string table = "    start  rows          LUFS\n";
    for (const LoudnessSection& section : sections) {
        const long long hundredths =
            std::llround(100.0 * static_cast<double>(section.firstFrame) / sampleRate);
        char rows[32];
        // The range is inclusive: firstRow 16 with 16 rows prints as "16-31".
        std::snprintf(rows, sizeof rows, "%d-%d", section.firstRow, section.firstRow + section.rows - 1);
        char line[96];
        std::snprintf(line, sizeof line, "%3lld:%02lld.%02lld  %-11s %6.1f\n", hundredths / 6000,
                      hundredths / 100 % 60, hundredths % 100, rows, section.loudness);
        table += line;
    }
    return table;
}

} // namespace tonegraph
