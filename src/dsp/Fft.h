// Radix-2 fast Fourier transforms of power-of-two lengths up to 65536 in double precision: an
// in-place complex transform, and a real inverse transform that runs a complex transform of half
// the length and untangles it (the real-input trick). Both read one program-wide table of twiddle
// factors.
#pragma once

#include <complex>

namespace tonegraph {

// The longest transform: the per-note wavetables have 65536 samples.
constexpr int kFftMaxLength = 65536;

enum class FftDirection {
    Forward, // X[k] = sum over j of x[j] e^(-2 pi i j k / n)
    Inverse, // x[j] = sum over k of X[k] e^(+2 pi i j k / n), without the 1/n
};

// Builds the twiddle table (e^(2 pi i k / 65536), k = 0 .. 32767) if it does not exist yet. The
// first transform would build it too; owners of transforms that run in the render path call this
// while they are being built, so that the render path never allocates.
void prepareFft();

// In-place complex transform of data[0 .. n-1], unnormalised. n: a power of two, 1 .. 65536.
void fftComplex(std::complex<double>* data, int n, FftDirection direction) noexcept;

// Real inverse transform, unnormalised: out[j] = sum over k = 0 .. n-1 of X[k] e^(+2 pi i j k / n)
// for the Hermitian sequence X (X[n - k] = conj(X[k])) given by its first half, spectrum[0 .. n/2].
// Only the real parts of spectrum[0] (direct current) and spectrum[n/2] (Nyquist) are used.
// spectrum is used as work space and is overwritten. n: a power of two, 2 .. 65536.
void fftInverseReal(std::complex<double>* spectrum, float* out, int n) noexcept;

} // namespace tonegraph
