// A libFuzzer target for song files: any text is encoded and checked; a song that passes the check
// is built and played for a moment. Nothing may crash, hang or read outside its memory.
#include "song/SongFile.h"
#include "song/SongValidator.h"
#include "song/Synth.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tonegraph::SongBuffers song;
    std::string error;
    if (!tonegraph::encodeSongJson(text, song, error)) {
        return 0;
    }
    if (!tonegraph::validateSong(song.tables()).empty()) {
        return 0;
    }
    tonegraph::Synth synth(song.tables());
    std::int16_t frames[tonegraph::kBlockFrames * 2];
    for (int block = 0; block < 64 && synth.isRunning(); ++block) {
        synth.renderBlock(frames);
    }
    return 0;
}
