#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aurelon/diarizer/offline/clustering/SpeakerCountConstraints.h"
#include "aurelon/diarizer/offline/core/OfflineDiarizationTypes.h"
#include "aurelon/diarizer/offline/core/OfflineDiarizerConfig.h"
#include "aurelon/diarizer/offline/extraction/PLDATransform.h"
#include "aurelon/shared/AppLogger.h"
#include "platform/foundation/Signposter.h"

namespace aurelon {

// Refines the agglomerative partition with VBx: variational Bayes over a mixture of speakers in the
// PLDA feature space, each speaker a latent vector with a standard normal prior, per-dimension
// between-speaker variances phi. Starting from the agglomerative labels it alternates the speakers'
// posteriors and the responsibilities until the evidence lower bound (ELBO) settles. Never throws:
// failures are logged and replaced by a usable output.
struct VBxClustering {
    OfflineDiarizerConfig config;
    // The PLDA model's between-speaker variances (one per feature dimension), used as phi.
    std::vector<double> psi;
    AppLogger logger{"OfflineVBx"};
    platform::foundation::Signposter signposter{
        "com.aurelon.diarization", std::string(platform::foundation::Signposter::pointsOfInterest)};

    VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi)
        : config(std::move(config)), psi(std::move(psi)) {}
    // phi from the transform that made the rho vectors, so both always describe one PLDA model.
    VBxClustering(OfflineDiarizerConfig config, const PLDATransform& pldaTransform)
        : VBxClustering(std::move(config), pldaTransform.phiParameters()) {}

    // rhoFeatures: N vectors of D values; initialClusters: one label per vector, as the agglomerative
    // step returns them. S = the number of distinct labels (at least 1); label l starts on
    // speaker clamp(l, 0, S - 1). Reads vbx.maxIterations, vbx.convergenceTolerance and
    // clustering.warmStartFa/Fb.
    VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                     const std::vector<std::int64_t>& initialClusters) const;

    struct CoreResult {
        std::vector<double> gamma;  // N x S, row-major
        std::vector<double> pi;     // S
        std::vector<double> elbos;  // one per iteration run
    };

    // The VBx iterations over row-major features (N x D) and starting responsibilities (N x S).
    // initSmoothing >= 0 first replaces each row r of gamma by softmax(initSmoothing * r). Throws
    // ASRError::processingFailed when N, S or D does not fit a signed 32-bit integer (checked before
    // anything is allocated or multiplied), and std::invalid_argument when a buffer is shorter than
    // its sizes say.
    static CoreResult runVBx(std::span<const double> features, std::int64_t frameCount,
                             std::int64_t dimension, std::span<const double> phi,
                             std::span<const double> initialGamma, std::int64_t speakerCount,
                             std::int64_t maxIterations, double epsilon, double Fa, double Fb,
                             double initSmoothing);

    // The stopping rule of the iterations: from the second iteration on, an ELBO that moved by less
    // than epsilon either way (a small fall counts as converged, a larger fall does not).
    static bool hasConverged(std::int64_t iteration, double elbo, double previous, double epsilon) {
        return iteration > 0 && std::fabs(elbo - previous) < epsilon;
    }

    // Checks the speaker count VBx found against the bounds and, when outside them, re-clusters the
    // training embeddings (one per VBx row) with k-means into the nearest allowed count. No
    // constraints leave the output as it is.
    static VBxOutput applyConstraints(VBxOutput output,
                                      const std::vector<std::vector<double>>& trainingEmbeddings,
                                      const std::optional<SpeakerCountConstraints>& constraints);
};

}  // namespace aurelon
