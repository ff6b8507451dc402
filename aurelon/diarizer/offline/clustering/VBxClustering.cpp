/*
 * Assigns embeddings to speakers by variational Bayes and can then force the number of speakers
 * into given bounds. refine flattens the feature vectors, turns the initial labels into one-hot
 * responsibilities and hands both to runVBx, which iterates on plain row-major buffers. The result
 * is unpacked into a VBxOutput with one hard label per vector. applyConstraints is a separate,
 * later step: it counts the speakers in that output and replaces the labels with k-means ones when
 * the count is out of bounds. runVBx reports bad sizes by throwing, and refine catches this and
 * falls back to the starting labels.
 */
#include "aurelon/diarizer/offline/clustering/VBxClustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/diarizer/offline/clustering/KMeansClustering.h"
#include "aurelon/shared/DecimalText.h"
#include "platform/accelerate/Blas.h"

namespace aurelon {

namespace {

constexpr double kLog2Pi = 1.8378770664093453;
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// applyConstraints is static and has no instance logger to use, so it logs through this one under
// the same category as the member logger.
const AppLogger& constraintLogger() {
    static const AppLogger logger("OfflineVBx");
    return logger;
}

// Divides the row by its sum, or makes it uniform when the sum is not a finite positive number.
void normalizeRow(double* row, std::size_t count) {
    double sum = 0;
    for (std::size_t s = 0; s < count; ++s) sum += row[s];
    // Dividing by an infinite or NaN sum would put NaN into the row, and a zero sum cannot be
    // divided by. A row {0, 0} therefore becomes {0.5, 0.5}.
    if (std::isfinite(sum) && sum > 0) {
        for (std::size_t s = 0; s < count; ++s) row[s] /= sum;
    } else {
        std::fill_n(row, count, 1.0 / static_cast<double>(count));
    }
}

// The largest value; NaNs never replace a number found before them.
double rowMax(const double* row, std::size_t count) {
    // Needs at least one column. A NaN in the first place stays, because no comparison with it is
    // true.
    double m = row[0];
    for (std::size_t s = 1; s < count; ++s)
        if (row[s] > m) m = row[s];
    return m;
}

// The strict comparison keeps the first of equal values, so {0.5, 0.5} gives label 0.
std::vector<std::int64_t> rowArgmax(const std::vector<double>& gamma, std::size_t rows, std::size_t columns) {
    std::vector<std::int64_t> labels(rows, 0);
    for (std::size_t n = 0; n < rows; ++n) {
        const double* row = gamma.data() + n * columns;
        std::size_t best = 0;
        for (std::size_t s = 1; s < columns; ++s)
            if (row[s] > row[best]) best = s;
        labels[n] = static_cast<std::int64_t>(best);
    }
    return labels;
}

}  // namespace

// Each iteration first derives the speakers' posterior variances (invL) and means (alpha) from the
// current gamma, then recomputes gamma from them, then pi from the new gamma, and finally the
// ELBO. The order matters because each step reads what the one before it wrote. With maxIterations
// 0 the result is the smoothed and normalised start, uniform weights and no ELBO.
VBxClustering::CoreResult VBxClustering::runVBx(std::span<const double> features, std::int64_t frameCount,
                                                std::int64_t dimension, std::span<const double> phi,
                                                std::span<const double> initialGamma,
                                                std::int64_t speakerCount, std::int64_t maxIterations,
                                                double epsilon, double Fa, double Fb, double initSmoothing) {
    // BLAS takes 32-bit sizes; nothing is sized or multiplied before these hold.
    if (frameCount > kInt32Max) throw ASRError::processingFailed("VBx frame count exceeds supported range");
    if (speakerCount > kInt32Max)
        throw ASRError::processingFailed("VBx speaker count exceeds supported range");
    if (dimension > kInt32Max)
        throw ASRError::processingFailed("VBx feature dimension exceeds supported range");
    // Has to come before the casts below, since a negative size would turn into a huge unsigned
    // one.
    if (frameCount < 1 || speakerCount < 1 || dimension < 1)
        throw std::invalid_argument("VBx needs at least one frame, one speaker and one feature dimension");
    const auto N = static_cast<std::size_t>(frameCount);
    const auto S = static_cast<std::size_t>(speakerCount);
    const auto D = static_cast<std::size_t>(dimension);
    if (features.size() < N * D || phi.size() < D || initialGamma.size() < N * S)
        throw std::invalid_argument("VBx buffers are shorter than their sizes");
    const int n32 = static_cast<int>(N), s32 = static_cast<int>(S), d32 = static_cast<int>(D);
    const double uniform = 1.0 / static_cast<double>(S);

    CoreResult result;
    auto& gamma = result.gamma;
    gamma.assign(initialGamma.begin(), initialGamma.begin() + static_cast<std::ptrdiff_t>(N * S));
    if (initSmoothing >= 0) {
        for (std::size_t n = 0; n < N; ++n) {
            double* row = gamma.data() + n * S;
            for (std::size_t s = 0; s < S; ++s) row[s] *= initSmoothing;
            // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow, and
            // the common factor cancels in the normalisation. With factor 7 and three speakers,
            // {0, 1, 0} becomes about {0.0009, 0.9982, 0.0009}.
            const double m = rowMax(row, S);
            for (std::size_t s = 0; s < S; ++s) row[s] = std::exp(row[s] - m);
            normalizeRow(row, S);
        }
    }
    // Also covers callers that skip smoothing with a negative factor, whose rows need not sum to
    // 1.
    for (std::size_t n = 0; n < N; ++n) normalizeRow(gamma.data() + n * S, S);
    auto& pi = result.pi;
    pi.assign(S, uniform);

    // Every work array is sized once, before the loop.
    std::vector<double> phiC(D), rho(N * D), G(N), ones(N, 1.0), Ns(S), invL(S * D), alpha(S * D), quad(S),
        logp(N * S), lpi(S);
    // The floor keeps the square root below real: a phi of -3 is treated as 1e-12.
    for (std::size_t d = 0; d < D; ++d) phiC[d] = phi[d] <= 1e-12 ? 1e-12 : phi[d];
    for (std::size_t n = 0; n < N; ++n) {
        const double* x = features.data() + n * D;
        double squares = 0;
        for (std::size_t d = 0; d < D; ++d) {
            rho[n * D + d] = x[d] * std::sqrt(phiC[d]);
            squares += x[d] * x[d];
        }
        // Log density of the frame under a standard normal. For x = (1, 1) it is -0.5 * (2 *
        // 1.8379 + 2), about -2.838. It is the same for every speaker, so it cancels out of gamma,
        // but the ELBO needs it.
        G[n] = -0.5 * (static_cast<double>(D) * kLog2Pi + squares);
    }

    const double ratio = Fa / Fb;
    double previous = std::numeric_limits<double>::lowest();
    for (std::int64_t i = 0; i < maxIterations; ++i) {
        // Ns = gamma^T 1: each speaker's share of the frames.
        platform::accelerate::dgemv(true, n32, s32, 1.0, gamma.data(), s32, ones.data(), 0.0, Ns.data());
        for (std::size_t s = 0; s < S; ++s)
            for (std::size_t d = 0; d < D; ++d) {
                // With ratio 1, two frames on the speaker and phi 1, e is 3 and the posterior
                // variance 1/3. A speaker with no frames gets e = 1, which is the prior variance.
                const double e = 1.0 + ratio * Ns[s] * phiC[d];
                invL[s * D + d] = e <= 1e-12 ? 1e12 : 1.0 / e;
            }
        // alpha = ratio * invL .* (gamma^T rho): the speakers' posterior means.
        platform::accelerate::dgemm(true, false, s32, d32, n32, 1.0, gamma.data(), s32, rho.data(), d32, 0.0,
                                    alpha.data(), d32);
        for (std::size_t s = 0; s < S; ++s) {
            double q = 0;
            for (std::size_t d = 0; d < D; ++d) {
                double& a = alpha[s * D + d];
                // The product above left the raw weighted sums in alpha, and they are scaled in
                // place here. The next line needs the scaled mean, because invL + a * a is the
                // expected square of the speaker variable. Two dimensions with phi 1, variance 1/3
                // and mean 1/3 give a quad of 2 * (1/3 + 1/9) = 8/9.
                a *= ratio * invL[s * D + d];
                q += (invL[s * D + d] + a * a) * phiC[d];
            }
            quad[s] = q;
        }
        // logp = Fa (rho alpha^T - quad / 2 + G).
        platform::accelerate::dgemm(false, true, n32, s32, d32, 1.0, rho.data(), d32, alpha.data(), d32, 0.0,
                                    logp.data(), s32);
        // The floor keeps the logarithm finite when a speaker's weight has dropped to 0; it then
        // enters with about -18.4.
        for (std::size_t s = 0; s < S; ++s) lpi[s] = std::log(std::max(pi[s], 1e-8));
        double loglik = 0;
        for (std::size_t n = 0; n < N; ++n) {
            double* v = logp.data() + n * S;
            for (std::size_t s = 0; s < S; ++s) v[s] = Fa * (v[s] - 0.5 * quad[s] + G[n]) + lpi[s];
            // Shifting by the maximum avoids underflow, and m + log(z) undoes the shift in the
            // likelihood. Scores of -1000 and -1001 would both become 0 under exp; shifted they
            // are 1 and 0.368, and the frame adds -1000 + 0.313.
            const double m = rowMax(v, S);
            double z = 0;
            for (std::size_t s = 0; s < S; ++s) {
                v[s] = std::exp(v[s] - m);
                z += v[s];
            }
            double* g = gamma.data() + n * S;
            if (std::isfinite(z) && z > 0) {
                for (std::size_t s = 0; s < S; ++s) g[s] = v[s] / z;
                loglik += m + std::log(z);
            } else {
                std::fill_n(g, S, uniform);
                // A NaN or infinite m passes into the ELBO. hasConverged is false for such a
                // value, so the loop goes on.
                loglik += m;
            }
        }
        // The rows of gamma sum to 1, so the column sums divided by their total are the average
        // share of each speaker. Ns cannot be reused because it was taken from the gamma of the
        // previous round.
        platform::accelerate::dgemv(true, n32, s32, 1.0, gamma.data(), s32, ones.data(), 0.0, pi.data());
        normalizeRow(pi.data(), S);

        double logInvL = 0, sumInvL = 0, alphaSquares = 0;
        for (std::size_t at = 0; at < S * D; ++at) {
            logInvL += std::log(invL[at]);
            sumInvL += invL[at];
            alphaSquares += alpha[at] * alpha[at];
        }
        // The bracket compares each speaker's posterior with its prior. Per dimension it is
        // ln(invL) - invL - alpha^2 + 1, with S * D supplying the ones, and it is 0 when the
        // variance is 1 and the mean 0. Variance 1/3 and mean 1/3 give about -0.543.
        const double elbo = loglik + (Fb / 2) * (logInvL - sumInvL - alphaSquares +
                                                 static_cast<double>(S) * static_cast<double>(D));
        result.elbos.push_back(elbo);
        // Tested after the push, so the ELBO that ended the loop is part of the history.
        if (hasConverged(i, elbo, previous, epsilon)) break;
        previous = elbo;
    }
    return result;
}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<std::int64_t>& initialClusters) const {
    const std::size_t N = rhoFeatures.size();
    // Returned without a log line, and tested before the first vector is read for its length.
    if (N == 0) return {};
    const std::size_t D = rhoFeatures[0].size();
    if (D == 0) {
        logger.error("VBx received empty feature vectors");
        return {};
    }
    auto interval = signposter.beginInterval("VBx Clustering Algorithm");

    std::vector<double> phi = psi;
    // Works on a copy, so psi itself keeps its values. The check is needed here because runVBx
    // rejects only a phi that is too short; a longer one would be read in part.
    if (phi.size() != D) {
        logger.warning("PLDA psi dimension (" + std::to_string(phi.size()) + ") mismatches rho dimension (" +
                       std::to_string(D) + "); falling back to identity");
        phi.assign(D, 1.0);
    }

    // More labels than vectors cannot be placed; the extra ones are dropped.
    std::span<const std::int64_t> labels(initialClusters);
    if (labels.size() > N) {
        logger.error("VBx received " + std::to_string(labels.size()) + " initial labels for " +
                     std::to_string(N) + " feature vectors; ignoring the extra labels");
        labels = labels.first(N);
    }
    std::map<std::int64_t, std::int64_t> histogram;
    for (const std::int64_t label : labels) ++histogram[label];
    // With no labels the histogram is empty, and one speaker is still needed. Labels {5, 0, 5, 0}
    // give S = 2, and label 5 is clamped to column 1 below.
    const std::size_t S = std::max<std::size_t>(1, histogram.size());
    std::string rendered = "[";
    for (const auto& [label, count] : histogram) {
        if (rendered.size() > 1) rendered += ", ";
        rendered += std::to_string(label) + ": " + std::to_string(count);
    }
    rendered += "]";
    logger.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: " + rendered);

    // With fewer labels than vectors, the remaining rows stay all zero, and the softmax in runVBx
    // turns them into equal shares.
    std::vector<double> gamma0(N * S, 0.0);
    if (!labels.empty()) {
        const auto top = static_cast<std::int64_t>(S - 1);
        for (std::size_t j = 0; j < labels.size(); ++j)
            gamma0[j * S + static_cast<std::size_t>(std::clamp<std::int64_t>(labels[j], 0, top))] = 1.0;
    } else {
        std::fill(gamma0.begin(), gamma0.end(), 1.0 / static_cast<double>(S));
    }

    CoreResult core;
    bool packed = true;
    std::vector<double> x(N * D);
    for (std::size_t n = 0; n < N && packed; ++n) {
        if (rhoFeatures[n].size() != D) {
            logger.error("VBx feature vector " + std::to_string(n) + " has " +
                         std::to_string(rhoFeatures[n].size()) + " values, expected " + std::to_string(D) +
                         "; keeping the warm start");
            packed = false;
            break;
        }
        std::copy(rhoFeatures[n].begin(), rhoFeatures[n].end(),
                  x.begin() + static_cast<std::ptrdiff_t>(n * D));
    }
    try {
        // Thrown only to reach the shared fallback below. The cause was already logged while
        // packing, which is why the handler logs only when packed is true.
        if (!packed) throw std::invalid_argument("unequal feature lengths");
        core = runVBx(x, static_cast<std::int64_t>(N), static_cast<std::int64_t>(D), phi, gamma0,
                      static_cast<std::int64_t>(S), config.vbx.maxIterations, config.vbx.convergenceTolerance,
                      config.clustering.warmStartFa, config.clustering.warmStartFb, 7.0);
    } catch (const std::exception& error) {
        if (packed) logger.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
        // runVBx only reads gamma0 through a span, so the one-hot start is still intact here and
        // can be moved into the result.
        core.gamma = std::move(gamma0);
        core.pi.assign(S, 1.0 / static_cast<double>(S));
        core.elbos.clear();
    }

    VBxOutput output;
    output.hardClusters.push_back(rowArgmax(core.gamma, N, S));
    if (core.pi.empty()) {
        logger.debug("VBx mixture weights unavailable");
    } else {
        const auto [low, high] = std::minmax_element(core.pi.begin(), core.pi.end());
        logger.debug("VBx mixture weights \u2013 min: " + shortestDecimal(*low) +
                     ", max: " + shortestDecimal(*high) + ", count: " + std::to_string(S));
    }
    output.gamma.resize(N);
    for (std::size_t n = 0; n < N; ++n)
        output.gamma[n].assign(core.gamma.begin() + static_cast<std::ptrdiff_t>(n * S),
                               core.gamma.begin() + static_cast<std::ptrdiff_t>((n + 1) * S));
    output.pi = std::move(core.pi);
    // This is the number of speakers VBx started with, even if some of them end up with no vector.
    // applyConstraints therefore does its own counting.
    output.numClusters = static_cast<std::int64_t>(S);
    output.elbos = std::move(core.elbos);
    return output;
}

// Expects minSpeakers not to exceed maxSpeakers, as resolve guarantees. After an adjustment the
// labels, centroids and cluster count come from k-means, while gamma, pi and the ELBO history
// still describe the VBx solution, so gamma may have a different number of columns than
// numClusters.
VBxOutput VBxClustering::applyConstraints(VBxOutput output,
                                          const std::vector<std::vector<double>>& trainingEmbeddings,
                                          const std::optional<SpeakerCountConstraints>& constraints) {
    if (!constraints) return output;
    const std::int64_t lo = constraints->minSpeakers, hi = constraints->maxSpeakers;
    const std::int64_t assigned = output.assignedClusterCount();
    const std::int64_t active = output.activeClusterCount();
    // Responsibilities that break the bounds decide; otherwise the weights may still show speakers
    // that no embedding is given to.
    const std::int64_t observed = assigned < lo || assigned > hi ? assigned : active;
    if (lo <= observed && observed <= hi) return output;
    // With 3 assigned and 5 active speakers, bounds [2, 4] observe 5 and aim for 4, while bounds
    // [4, 5] observe 3 and also aim for 4.
    const std::int64_t target = observed < lo ? lo : hi;
    constraintLogger().info("Speaker count " + std::to_string(observed) + " outside bounds [" +
                            std::to_string(lo) + ", " + std::to_string(hi) + "]; re-clustering to " +
                            std::to_string(target));
    // Bounds resolved for these same embeddings never exceed their number unless there are none,
    // so there is a row for each requested cluster.
    auto result = KMeansClustering::clusterWithCentroidsNInit(trainingEmbeddings, target, 100, 10, 0);
    output.hardClusters = {std::move(result.clusters)};
    output.centroids = std::move(result.centroids);
    output.numClusters = target;
    output.wasAdjusted = true;
    output.originalClusterCount = observed;
    return output;
}

}  // namespace aurelon
