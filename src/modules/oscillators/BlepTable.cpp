#include "modules/oscillators/BlepTable.h"

#include "dsp/Maths.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tonegraph {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourPi = 12.566370614359172;
constexpr double kThirtyTwoPi = 100.53096491487338; // sinc argument span: 16 zero crossings a side

// Direct DFTs of one length N. The factors cos(2 pi m / N) and sin(2 pi m / N) are tabulated once
// for m = 0 .. N - 1 and the angle 2 pi k n / N is looked up at (k n mod N): the same sums as with
// a sine and cosine per term, at a fraction of the cost, and without the error of the large
// angles that a directly computed k n would give.
class DirectTransform {
public:
    explicit DirectTransform(int count) : count(count), cosTable(count), sinTable(count) {
        for (int m = 0; m < count; ++m) {
            const double angle = kTwoPi * m / count;
            cosTable[m] = maths::cos(angle);
            sinTable[m] = maths::sin(angle);
        }
    }

    // cosSum[k] = sum over n of x[n] cos(2 pi k n / N); sinSum[k] likewise with sin.
    void sums(const double* x, double* cosSum, double* sinSum) const {
        for (int k = 0; k < count; ++k) {
            double c = 0.0;
            double s = 0.0;
            int index = 0;
            for (int n = 0; n < count; ++n) {
                c += x[n] * cosTable[index];
                s += x[n] * sinTable[index];
                index += k;
                if (index >= count) {
                    index -= count;
                }
            }
            cosSum[k] = c;
            sinSum[k] = s;
        }
    }

    // out[n] = sum over k of (re[k] cos(2 pi k n / N) - im[k] sin(2 pi k n / N)): the real part
    // of the inverse transform of re + i im, without the 1 / N.
    void realPartOfInverse(const double* re, const double* im, double* out) const {
        for (int n = 0; n < count; ++n) {
            double sum = 0.0;
            int index = 0;
            for (int k = 0; k < count; ++k) {
                sum += re[k] * cosTable[index] - im[k] * sinTable[index];
                index += n;
                if (index >= count) {
                    index -= count;
                }
            }
            out[n] = sum;
        }
    }

private:
    int count;
    std::vector<double> cosTable;
    std::vector<double> sinTable;
};

} // namespace

void minimumPhaseImpulse(const double* impulse, double* out, int count) {
    const DirectTransform transform(count);
    std::vector<double> re(count);
    std::vector<double> im(count);
    std::vector<double> work(count);

    // Log magnitude of the spectrum (the sign of the sine sums does not matter here).
    transform.sums(impulse, re.data(), im.data());
    double peak = 0.0;
    for (int k = 0; k < count; ++k) {
        work[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
        peak = std::max(peak, work[k]);
    }
    if (peak == 0.0) {
        std::fill(out, out + count, 0.0);
        return;
    }
    const double smallest = peak * 1e-15;
    for (int k = 0; k < count; ++k) {
        work[k] = maths::log(std::max(work[k], smallest));
    }

    // Real cepstrum: the log magnitude is real and even, so its inverse transform is the cosine sum.
    transform.sums(work.data(), re.data(), im.data());
    for (int n = 0; n < count; ++n) {
        re[n] /= count;
    }

    // Fold the anti-causal half onto the causal one: the cepstrum of the minimum-phase sequence.
    work[0] = re[0];
    for (int n = 1; n < count; ++n) {
        if (n < count - n) {
            work[n] = re[n] + re[count - n];
        } else if (n == count - n) {
            work[n] = re[n];
        } else {
            work[n] = 0.0;
        }
    }

    // Back to the spectrum (forward transform: angle -2 pi k n / N) and exponentiate.
    transform.sums(work.data(), re.data(), im.data());
    for (int k = 0; k < count; ++k) {
        const double magnitude = maths::exp(re[k]);
        const double phase = -im[k];
        re[k] = magnitude * maths::cos(phase);
        im[k] = magnitude * maths::sin(phase);
    }

    transform.realPartOfInverse(re.data(), im.data(), out);
    for (int n = 0; n < count; ++n) {
        out[n] /= count;
    }
}

void buildBlepTable(BlepTable& table) {
    constexpr int n = BlepTable::kLength;
    std::vector<double> impulse(n);
    for (int i = 0; i < n; ++i) {
        double value = 1.0;
        if (i != BlepTable::kCentre) {
            const double x = static_cast<double>(i - BlepTable::kCentre) / (n - 1) * kThirtyTwoPi;
            value = maths::sin(x) / x;
        }
        const double window =
            0.42 - 0.5 * maths::cos(kTwoPi * i / (n - 1)) + 0.08 * maths::cos(kFourPi * i / (n - 1));
        impulse[i] = value * window;
    }

    std::vector<double> minimum(n);
    minimumPhaseImpulse(impulse.data(), minimum.data(), n);

    // Integrate into a step and normalise it to run from exactly 0 to exactly 1.
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        sum += minimum[i];
        minimum[i] = sum;
    }
    const double first = minimum[0];
    const double rise = minimum[n - 1] - first;
    for (int i = 0; i < n; ++i) {
        const double step = (minimum[i] - first) / rise;
        table.residual[i] = 1.0f - static_cast<float>(step);
    }
    table.residual[n] = 0.0f;
    table.length = n;
}

const BlepTable& blepTable() {
    static const BlepTable table = [] {
        BlepTable built;
        buildBlepTable(built);
        return built;
    }();
    return table;
}

} // namespace tonegraph
