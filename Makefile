# tonegraph: set-up, build and test on a Debian machine.
#   make play   - install what is missing, build the player alone, and play the song
#   make test   - build everything and run every test, plain and under AddressSanitizer + UBSan
#   make render - build the render tool alone and write the song to tonegraph.wav
#   make docs   - write docs/modules.md, the module reference, from the module declarations
#   make test-song - render the whole song and check it
#   make bench  - run the benchmarks
#   make bench-song - the song's three speed figures: x realtime on one core, two cores against one,
#                     start to first fill
#   make fuzz   - fuzz the song-file loader, then the MIDI reader and import, for FUZZ_SECONDS (60)
#                 seconds each
#   make windows      - cross-build tonegraph.exe, tonegraph-render.exe and tonegraph-midi.exe with
#                       mingw-w64 (in build-windows)
#   make test-windows - run the Windows build's tests, render and player under Wine and compare them
#                       with the native render

PACKAGES := build-essential cmake pkg-config libasound2-dev libgtest-dev libgmock-dev libbenchmark-dev \
            nlohmann-json3-dev libebur128-dev python3-mido
JOBS ?= $(shell nproc)
BUILD := build
ASAN_BUILD := build-asan
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

WINDOWS_BUILD := build-windows
WINDOWS_PACKAGES := g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
WINE_PACKAGES := wine64 python3

.PHONY: all deps configure build play render docs test test-plain test-asan test-song bench bench-song fuzz clean \
        windows-deps wine-deps windows test-windows

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	    echo "Installing:$$missing"; \
	    $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONEGRAPH_SANITIZE=ON -DTONEGRAPH_BENCH=OFF

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Playing and rendering build only their own program (and the song it compiles in), not the tests.
play: configure
	cmake --build $(BUILD) -j $(JOBS) --target tonegraph
	@./$(BUILD)/tonegraph | tee $(BUILD)/play.log
	@if grep -q "Couldn't open DirectSound" $(BUILD)/play.log; then \
	    echo "No sound device here: 'make render' writes the song to tonegraph.wav instead."; fi

render: configure
	cmake --build $(BUILD) -j $(JOBS) --target tonegraph-render
	./$(BUILD)/tonegraph-render -o tonegraph.wav

# The module reference; a test fails while the file in the tree differs from what this prints.
docs: configure
	cmake --build $(BUILD) -j $(JOBS) --target tonegraph-docs
	./$(BUILD)/tonegraph-docs > docs/modules.md.partial
	mv docs/modules.md.partial docs/modules.md

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

test: test-plain test-asan

# The whole-song render check (about 20 s of rendering): every track heard, clean ending, no clipping.
test-song: build
	TONEGRAPH_RENDER_SONG=1 ./$(BUILD)/tests/tonegraph_tests --gtest_filter='EmbeddedSongRender.*'

FUZZ_BUILD := build-fuzz
FUZZ_SECONDS ?= 60

# The song-file fuzzer: libFuzzer with AddressSanitizer and UBSan, structure-aware (it changes the
# numbers and list lengths of the songs it is given), seeded with tools/song-corpus and the songs,
# with the format's field names as its dictionary. Inputs may grow to 2 MiB, enough for lists of
# tens of thousands of entries; refused inputs larger than 256 KiB are tried but not kept (clang 16's
# libFuzzer honours that request; 14's does not). Then the MIDI fuzzer, as long: the MIDI reader, the import onto the
# demo song's instruments and the writer, seeded with tools/midi-corpus, inputs up to 64 KiB.
fuzz: deps
	@for p in clang-16 libclang-rt-16-dev; do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || \
	    { $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$p; }; \
	done
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DTONEGRAPH_FUZZ=ON -DTONEGRAPH_TESTS=OFF -DTONEGRAPH_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target tonegraph_fuzz_song tonegraph_fuzz_midi
	mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/midi-corpus
	./$(FUZZ_BUILD)/tonegraph_fuzz_song -max_total_time=$(FUZZ_SECONDS) -max_len=2097152 -len_control=0 \
	    -dict=tools/song.dict $(FUZZ_BUILD)/corpus tools/song-corpus songs
	./$(FUZZ_BUILD)/tonegraph_fuzz_midi -max_total_time=$(FUZZ_SECONDS) -max_len=65536 \
	    -dict=tools/midi.dict $(FUZZ_BUILD)/midi-corpus tools/midi-corpus

# Installs the given packages that are missing.
define install-missing
@missing=""; for p in $(1); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	    echo "Installing:$$missing"; \
	    $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
endef

windows-deps:
	$(call install-missing,$(WINDOWS_PACKAGES))

wine-deps:
	$(call install-missing,$(WINE_PACKAGES))

# The song compiler runs on this machine: the cross build takes it from the native build.
windows: configure windows-deps
	cmake --build $(BUILD) -j $(JOBS) --target tonegraph-songc
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONEGRAPH_BENCH=OFF \
	    -DTONEGRAPH_SONG_COMPILER=$(CURDIR)/$(BUILD)/tonegraph-songc
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target tonegraph tonegraph-render tonegraph-midi
	@ls -l $(WINDOWS_BUILD)/tonegraph.exe $(WINDOWS_BUILD)/tonegraph-render.exe $(WINDOWS_BUILD)/tonegraph-midi.exe

test-windows: windows wine-deps
	cmake --build $(BUILD) -j $(JOBS) --target tonegraph-render
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target tonegraph_tests
	tools/test-windows.sh $(BUILD) $(WINDOWS_BUILD)

bench: build
	./$(BUILD)/bench/tonegraph_bench

# About half a minute: the whole song on one thread, then on one and on two, then the first fill.
bench-song: build
	tools/bench-song.sh ./$(BUILD)/bench/tonegraph_bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(WINDOWS_BUILD)
