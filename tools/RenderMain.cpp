// tonegraph-render: renders the song offline, block by block exactly as the player does, into a
// 16-bit stereo 44.1 kHz WAV file.
#include "song/EmbeddedSong.h"
#include "song/SongFile.h"
#include "song/Synth.h"
#include "song/WavWriter.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: tonegraph-render [--song FILE] [-o OUT.wav] [--seconds N]\n"
    "\n"
    "Renders the song to a 16-bit stereo 44.1 kHz WAV file, sample for sample what the\n"
    "tonegraph player sends to the sound card.\n"
    "\n"
    "  --song FILE    render a song file (JSON) instead of the song built into the program\n"
    "  -o OUT.wav     where to write the sound (default: tonegraph.wav)\n"
    "  --seconds N    stop after N seconds even if the song goes on\n"
    "  --help         show this text\n"
    "  --version      show the version\n";

struct Options {
    std::string songPath;
    std::string outputPath = "tonegraph.wav";
    double seconds = -1.0;
};

int usageError(const std::string& message) {
    std::fprintf(stderr, "tonegraph-render: %s\n%s", message.c_str(), kUsage);
    return 2;
}

void drawProgress(double seconds, double total) {
    const int width = 40;
    if (total > 0) {
        const int filled = static_cast<int>(width * std::min(1.0, seconds / total));
        std::fprintf(stderr, "\r[%.*s%*s] %6.1f s", filled,
                     "========================================", width - filled, "", seconds);
    } else {
        std::fprintf(stderr, "\rrendering %6.1f s", seconds);
    }
    std::fflush(stderr);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                return nullptr;
            }
            (void)name;
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::puts("tonegraph-render 0.1.0");
            return 0;
        }
        if (arg == "--song") {
            const char* path = value("--song");
            if (path == nullptr) {
                return usageError("--song needs a file name");
            }
            options.songPath = path;
        } else if (arg == "-o" || arg == "--output") {
            const char* path = value("-o");
            if (path == nullptr) {
                return usageError("-o needs a file name");
            }
            options.outputPath = path;
        } else if (arg == "--seconds") {
            const char* text = value("--seconds");
            char* end = nullptr;
            const double seconds = text != nullptr ? std::strtod(text, &end) : -1.0;
            if (text == nullptr || end == text || *end != '\0' || !(seconds >= 0.0) ||
                !std::isfinite(seconds)) {
                return usageError("--seconds needs a number of seconds (0 or more)");
            }
            options.seconds = seconds;
        } else {
            return usageError("unknown argument \"" + arg + "\"");
        }
    }

    tonegraph::SongBuffers loaded;
    tonegraph::SongTables song = tonegraph::embeddedSong();
    if (!options.songPath.empty()) {
        std::string error;
        if (!tonegraph::loadSongFile(options.songPath, loaded, error)) {
            std::fprintf(stderr, "tonegraph-render: %s\n", error.c_str());
            return 2;
        }
        song = loaded.tables();
    }

    tonegraph::WavWriter wav;
    if (!wav.open(options.outputPath)) {
        std::fprintf(stderr, "tonegraph-render: %s: cannot be written (%s)\n", options.outputPath.c_str(),
                     std::strerror(errno));
        return 1;
    }

    const auto started = std::chrono::steady_clock::now();
    auto synth = std::make_unique<tonegraph::Synth>(song);
    const bool showProgress = isatty(STDERR_FILENO) != 0;
    const long long blockLimit =
        options.seconds < 0
            ? -1
            : static_cast<long long>(std::ceil(options.seconds * 44100.0 / tonegraph::kBlockFrames));
    const double expectedSeconds =
        options.seconds >= 0 ? options.seconds : synth->rowCount() * 60.0 / 4.0 / song.songTempo;

    std::int16_t frames[tonegraph::kBlockFrames * 2];
    float peak = 0.0f;
    long long clipped = 0;
    long long blocks = 0;
    while (synth->isRunning() && (blockLimit < 0 || blocks < blockLimit)) {
        synth->renderBlock(frames);
        const tonegraph::SignalBuffer& mix = synth->master();
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < tonegraph::kBlockFrames; ++i) {
                const float level = std::fabs(mix.channel[c][i] * tonegraph::Synth::kOutputScale);
                peak = level > peak ? level : peak;
                clipped += level > 1.0f;
            }
        }
        if (!wav.write(frames, tonegraph::kBlockFrames)) {
            std::fprintf(stderr, "\ntonegraph-render: %s: write failed\n", options.outputPath.c_str());
            return 1;
        }
        ++blocks;
        if (showProgress && blocks % 172 == 0) {
            drawProgress(blocks * tonegraph::kBlockFrames / 44100.0, expectedSeconds);
        }
    }
    if (!wav.close()) {
        std::fprintf(stderr, "tonegraph-render: %s: write failed\n", options.outputPath.c_str());
        return 1;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double duration = blocks * tonegraph::kBlockFrames / 44100.0;
    if (showProgress) {
        std::fputs("\r\033[K", stderr);
    }
    std::fprintf(
        stderr,
        "%s: %.2f s of sound, peak %.1f dBFS, %lld clipped samples, rendered in %.2f s (%.0fx realtime)\n",
        options.outputPath.c_str(), duration, peak > 0 ? 20.0 * std::log10(peak) : -INFINITY, clipped,
        elapsed, elapsed > 0 ? duration / elapsed : 0.0);
    return 0;
}
