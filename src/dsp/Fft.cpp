#include "dsp/Fft.h"

#include "dsp/Maths.h"

#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

namespace tonegraph {

namespace {

// twiddle[k] = e^(2 pi i k / 65536) for k = 0 .. 32767. A transform of length n reads every
// (65536 / n)-th entry.
const std::vector<std::complex<double>>& twiddles() {
    static const std::vector<std::complex<double>> table = [] {
        std::vector<std::complex<double>> t(kFftMaxLength / 2);
        for (int k = 0; k < kFftMaxLength / 2; ++k) {
            const double angle = 2.0 * std::numbers::pi * k / kFftMaxLength;
            t[k] = {maths::cos(angle), maths::sin(angle)};
        }
        return t;
    }();
    return table;
}

} // namespace

void prepareFft() {
    twiddles();
}

void fftComplex(std::complex<double>* data, int n, FftDirection direction) noexcept {
    if (n < 2) {
        return;
    }
    // Bit-reversed reordering, then log2(n) stages of butterflies on blocks of growing length.
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(data[i], data[j]);
        }
    }
    const double sign = direction == FftDirection::Inverse ? 1.0 : -1.0;
    const std::complex<double>* table = twiddles().data();
    for (int length = 2; length <= n; length <<= 1) {
        const int half = length >> 1;
        const int stride = kFftMaxLength / length;
        for (int start = 0; start < n; start += length) {
            std::complex<double>* a = data + start;
            std::complex<double>* b = a + half;
            for (int j = 0; j < half; ++j) {
                const double wr = table[j * stride].real();
                const double wi = sign * table[j * stride].imag();
                // Written out: std::complex multiplication adds NaN recovery branches.
                const double br = b[j].real() * wr - b[j].imag() * wi;
                const double bi = b[j].real() * wi + b[j].imag() * wr;
                const double ar = a[j].real();
                const double ai = a[j].imag();
                a[j] = {ar + br, ai + bi};
                b[j] = {ar - br, ai - bi};
            }
        }
    }
}

void fftInverseReal(std::complex<double>* spectrum, float* out, int n) noexcept {
    // With m = n/2, the even and odd output samples are the inverse transforms of
    // E[k] = X[k] + X[k+m] and O[k] = (X[k] - X[k+m]) W^k, W = e^(2 pi i / n). Their sum
    // Z = E + iO, transformed at length m, gives z[j] = out[2j] + i out[2j+1]. By symmetry
    // X[k+m] = conj(X[m-k]), so Z[k] and Z[m-k] come from the same pair of inputs.
    const int m = n / 2;
    const std::complex<double>* table = twiddles().data();
    const int stride = kFftMaxLength / n;
    const double first = spectrum[0].real();
    const double nyquist = spectrum[m].real();
    spectrum[0] = {first + nyquist, first - nyquist};
    for (int k = 1; k <= m / 2; ++k) {
        const std::complex<double> p = spectrum[k];
        const std::complex<double> q = std::conj(spectrum[m - k]);
        // W^k, and W^(m-k) = -conj(W^k).
        const double wr = table[k * stride].real();
        const double wi = table[k * stride].imag();
        // Z[k] = (p + q) + i W^k (p - q)
        const double dr = p.real() - q.real();
        const double di = p.imag() - q.imag();
        const double tr = wr * dr - wi * di;
        const double ti = wr * di + wi * dr;
        const std::complex<double> zk{p.real() + q.real() - ti, p.imag() + q.imag() + tr};
        // Z[m-k] = (conj(q) + conj(p)) + i W^(m-k) (conj(q) - conj(p)) = conj(p + q) + i conj(W^k (p - q)),
        // written with W^(m-k) (conj(q) - conj(p)) = conj(W^k) conj(p - q).
        const std::complex<double> zmk{p.real() + q.real() + ti, -(p.imag() + q.imag()) + tr};
        spectrum[k] = zk;
        spectrum[m - k] = zmk;
    }
    fftComplex(spectrum, m, FftDirection::Inverse);
    for (int j = 0; j < m; ++j) {
        out[2 * j] = static_cast<float>(spectrum[j].real());
        out[2 * j + 1] = static_cast<float>(spectrum[j].imag());
    }
}

} // namespace tonegraph
