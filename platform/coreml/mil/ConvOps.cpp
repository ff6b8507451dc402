// conv and conv_transpose over 1 to 3 spatial dimensions. Pointwise convolutions are one matrix
// product; depthwise ones a direct loop; everything else im2col (col2im) around one BLAS product per
// group.

#include "platform/accelerate/Blas.h"
#include "platform/accelerate/PackedGemm.h"
#include "platform/accelerate/Parallel.h"
#include "platform/accelerate/VectorFunctions.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

namespace {

// Spatial geometry normalised to three dimensions (depth, height, width); 1-D and 2-D convolutions
// use the trailing ones.
struct Geometry {
    std::array<std::int64_t, 3> in{1, 1, 1}, out{1, 1, 1}, kernel{1, 1, 1}, stride{1, 1, 1},
        dilation{1, 1, 1}, padBegin{0, 0, 0}, padEnd{0, 0, 0};
    std::int64_t inSize() const { return in[0] * in[1] * in[2]; }
    std::int64_t outSize() const { return out[0] * out[1] * out[2]; }
    std::int64_t kernelSize() const { return kernel[0] * kernel[1] * kernel[2]; }
    // One tap, unit strides and no padding: the input itself is the product's operand (no im2col).
    bool pointwise() const {
        constexpr std::array<std::int64_t, 3> ones{1, 1, 1}, zeros{0, 0, 0};
        return kernelSize() == 1 && stride == ones && padBegin == zeros && padEnd == zeros;
    }
};

int blasInt(const OpContext& c, std::int64_t v) {
    if (v < 0 || v > std::numeric_limits<int>::max())
        c.fail("dimension " + std::to_string(v) + " is too large for BLAS");
    return static_cast<int>(v);
}

// The positions a kernel's taps cover. An empty weight's kernel is bounded by no count, and its
// taps spread `dilation` apart may reach past 64 bits.
std::int64_t kernelSpan(const OpContext& c, std::int64_t taps, std::int64_t dilation) {
    std::int64_t span = 0;
    if (__builtin_mul_overflow(taps - 1, dilation, &span) || __builtin_add_overflow(span, 1, &span))
        c.fail("a kernel of " + std::to_string(taps) + " taps " + std::to_string(dilation) +
               " apart spans more positions than can be counted");
    return span;
}

// Reads strides, dilations and pads common to both ops. `spatial` is 1, 2 or 3.
void readGeometry(OpContext& c, int spatial, Geometry& g, bool transpose) {
    const int base = 3 - spatial;
    auto list = [&](const char* name, std::array<std::int64_t, 3>& into) {
        if (auto values = c.optionalIntValues(name)) {
            if (static_cast<int>(values->size()) != spatial) {
                c.fail(std::string(name) + " needs " + std::to_string(spatial) + " values");
            }
            for (int d = 0; d < spatial; ++d) {
                if ((*values)[static_cast<std::size_t>(d)] < 1)
                    c.fail(std::string(name) + " must be positive");
                into[static_cast<std::size_t>(base + d)] = (*values)[static_cast<std::size_t>(d)];
            }
        }
    };
    list("strides", g.stride);
    list("dilations", g.dilation);
    const std::string padType = c.stringValue("pad_type", "valid");
    for (int d = base; d < 3; ++d) {
        const auto u = static_cast<std::size_t>(d);
        if (padType == "valid") continue;
        if (padType == "custom") {
            auto pads = c.intValues("pad");
            if (static_cast<int>(pads.size()) != 2 * spatial)
                c.fail("pad needs " + std::to_string(2 * spatial) + " values");
            g.padBegin[u] = pads[static_cast<std::size_t>(2 * (d - base))];
            g.padEnd[u] = pads[static_cast<std::size_t>(2 * (d - base) + 1)];
            if (g.padBegin[u] < 0 || g.padEnd[u] < 0) c.fail("pad must not be negative");
        } else if (padType == "same" || padType == "same_lower") {
            const std::int64_t span = kernelSpan(c, g.kernel[u], g.dilation[u]);
            const bool lower = padType == "same_lower";
            // Transposed, in * stride outputs: the span past one stride is padding.
            const AxisPadding pad = transpose
                                        ? splitPadding(std::max<std::int64_t>(span - g.stride[u], 0), lower)
                                        : samePadding(g.in[u], span, g.stride[u], lower);
            g.padBegin[u] = pad.begin;
            g.padEnd[u] = pad.end;
        } else {
            c.fail("unknown pad_type '" + padType + "'");
        }
    }
}

// Columns of one group: rows (channel, kd, kh, kw), columns output positions.
void im2col(const float* x, std::int64_t channels, const Geometry& g, float* cols) {
    const std::int64_t outSize = g.outSize();
    std::int64_t row = 0;
    for (std::int64_t ch = 0; ch < channels; ++ch) {
        const float* plane = x + ch * g.inSize();
        for (std::int64_t kd = 0; kd < g.kernel[0]; ++kd) {
            for (std::int64_t kh = 0; kh < g.kernel[1]; ++kh) {
                for (std::int64_t kw = 0; kw < g.kernel[2]; ++kw, ++row) {
                    float* dst = cols + row * outSize;
                    for (std::int64_t od = 0; od < g.out[0]; ++od) {
                        const std::int64_t id = od * g.stride[0] + kd * g.dilation[0] - g.padBegin[0];
                        for (std::int64_t oh = 0; oh < g.out[1]; ++oh, dst += g.out[2]) {
                            const std::int64_t ih = oh * g.stride[1] + kh * g.dilation[1] - g.padBegin[1];
                            if (id < 0 || id >= g.in[0] || ih < 0 || ih >= g.in[1]) {
                                std::fill_n(dst, g.out[2], 0.0f);
                                continue;
                            }
                            const float* src = plane + (id * g.in[1] + ih) * g.in[2];
                            const std::int64_t offset = kw * g.dilation[2] - g.padBegin[2];
                            // Output columns whose input column lies inside the row.
                            std::int64_t first = 0, last = g.out[2];
                            if (offset < 0) first = std::min(last, (-offset + g.stride[2] - 1) / g.stride[2]);
                            if (g.in[2] - offset <= 0) {
                                last = 0;
                            } else {
                                last = std::min(last, (g.in[2] - offset + g.stride[2] - 1) / g.stride[2]);
                            }
                            if (last < first) last = first;
                            std::fill_n(dst, first, 0.0f);
                            if (g.stride[2] == 1) {
                                std::memcpy(dst + first, src + first + offset,
                                            static_cast<std::size_t>(last - first) * sizeof(float));
                            } else {
                                for (std::int64_t ow = first; ow < last; ++ow)
                                    dst[ow] = src[ow * g.stride[2] + offset];
                            }
                            std::fill_n(dst + last, g.out[2] - last, 0.0f);
                        }
                    }
                }
            }
        }
    }
}

// Adds the columns back onto the output planes (the adjoint of im2col).
void col2im(const float* cols, std::int64_t channels, const Geometry& g, float* out) {
    // Here g.in is the transposed convolution's input (the columns' positions) and g.out its output.
    const std::int64_t inSize = g.inSize();
    std::int64_t row = 0;
    for (std::int64_t ch = 0; ch < channels; ++ch) {
        float* plane = out + ch * g.outSize();
        for (std::int64_t kd = 0; kd < g.kernel[0]; ++kd) {
            for (std::int64_t kh = 0; kh < g.kernel[1]; ++kh) {
                for (std::int64_t kw = 0; kw < g.kernel[2]; ++kw, ++row) {
                    const float* src = cols + row * inSize;
                    for (std::int64_t id = 0; id < g.in[0]; ++id) {
                        const std::int64_t od = id * g.stride[0] + kd * g.dilation[0] - g.padBegin[0];
                        for (std::int64_t ih = 0; ih < g.in[1]; ++ih, src += g.in[2]) {
                            const std::int64_t oh = ih * g.stride[1] + kh * g.dilation[1] - g.padBegin[1];
                            if (od < 0 || od >= g.out[0] || oh < 0 || oh >= g.out[1]) continue;
                            float* dst = plane + (od * g.out[1] + oh) * g.out[2];
                            for (std::int64_t iw = 0; iw < g.in[2]; ++iw) {
                                const std::int64_t ow = iw * g.stride[2] + kw * g.dilation[2] - g.padBegin[2];
                                if (ow >= 0 && ow < g.out[2]) dst[ow] += src[iw];
                            }
                        }
                    }
                }
            }
        }
    }
}

struct ConvShapes {
    int spatial = 0;
    std::int64_t batch = 0, inChannels = 0, outChannels = 0, groups = 1;
};

ConvShapes checkInputs(OpContext& c, const Tensor& x, const Tensor& w, bool transpose, Geometry& g) {
    ConvShapes s;
    if (!x.isFloat() || !w.isFloat()) c.fail("x and weight must be floating point");
    s.spatial = x.shape.rank() - 2;
    if (s.spatial < 1 || s.spatial > 3 || w.shape.rank() != x.shape.rank()) {
        c.fail("x " + x.shape.toString() + " and weight " + w.shape.toString() +
               " are not a 1-D, 2-D or 3-D convolution");
    }
    s.groups = c.intValue("groups", 1);
    s.batch = x.shape[0];
    s.inChannels = x.shape[1];
    if (s.groups < 1 || s.inChannels % s.groups != 0)
        c.fail("groups " + std::to_string(s.groups) + " do not divide the input channels");
    if (!transpose) {
        s.outChannels = w.shape[0];
        // An empty weight's axes are bounded by no count: their product with the groups may pass 64 bits.
        std::int64_t fitted = 0;
        if (__builtin_mul_overflow(w.shape[1], s.groups, &fitted) || fitted != s.inChannels ||
            s.outChannels % s.groups != 0) {
            c.fail("weight " + w.shape.toString() + " does not fit " + std::to_string(s.inChannels) +
                   " input channels in " + std::to_string(s.groups) + " groups");
        }
    } else {
        if (w.shape[0] != s.inChannels)
            c.fail("weight " + w.shape.toString() + " does not fit " + std::to_string(s.inChannels) +
                   " input channels");
        if (__builtin_mul_overflow(w.shape[1], s.groups, &s.outChannels))
            c.fail("weight " + w.shape.toString() + " in " + std::to_string(s.groups) +
                   " groups makes more output channels than can be counted");
    }
    const int base = 3 - s.spatial;
    for (int d = 0; d < s.spatial; ++d) {
        // A kernel with no taps along an axis is no convolution: its span would be 0 (an output
        // longer than the input) and the product over its taps would have no rows.
        if (w.shape[2 + d] == 0) c.fail("weight " + w.shape.toString() + " has a kernel without taps");
        g.in[static_cast<std::size_t>(base + d)] = x.shape[2 + d];
        g.kernel[static_cast<std::size_t>(base + d)] = w.shape[2 + d];
    }
    return s;
}

void addBias(OpContext& c, const Tensor* bias, std::int64_t channels, float* out, std::int64_t batch,
             std::int64_t size) {
    if (!bias) return;
    if (bias->count() != channels || !bias->isFloat())
        c.fail("bias does not have one value per output channel");
    for (std::int64_t n = 0; n < batch; ++n) {
        for (std::int64_t ch = 0; ch < channels; ++ch) {
            float* row = out + (n * channels + ch) * size;
            const float b = bias->f()[ch];
            for (std::int64_t k = 0; k < size; ++k) row[k] += b;
        }
    }
}

// Channel ch of x (planes g.inSize() apart) into dst (g.outSize() values).
void depthwiseChannel(const float* x, const float* w, const Geometry& g, std::int64_t ch, float* dst) {
    // One spatial axis with stride 1 (the encoder's convolution module): a row per channel. An axis of
    // one input, one tap and one output reads its only input only without padding before it (with
    // padding, the one output lies in the padding and takes nothing from the input).
    const bool row = g.in[0] == 1 && g.in[1] == 1 && g.out[0] == 1 && g.out[1] == 1 && g.kernel[0] == 1 &&
                     g.kernel[1] == 1 && g.padBegin[0] == 0 && g.padBegin[1] == 0 && g.stride[2] == 1;
    const bool planar =
        !row && g.in[0] == 1 && g.out[0] == 1 && g.kernel[0] == 1 && g.padBegin[0] == 0 && g.kernel[1] <= 16;
    const float* plane = x + ch * g.inSize();
    const float* kernel = w + ch * g.kernelSize();
    if (row) {
        accelerate::depthwise1dHere(plane, g.in[2], kernel, g.kernel[2], g.dilation[2], g.padBegin[2], dst,
                                    g.out[2]);
        return;
    }
    if (planar) {
        // Two spatial axes: each output row summed over all its taps at once, from the input rows
        // they read.
        accelerate::depthwisePlaneHere(plane, g.in[1], g.in[2], g.stride[1], g.dilation[1], g.padBegin[1],
                                       kernel, g.kernel[1], g.kernel[2], g.stride[2], g.dilation[2],
                                       g.padBegin[2], dst, g.out[1], g.out[2]);
        return;
    }
    std::fill_n(dst, g.outSize(), 0.0f);
    for (std::int64_t kd = 0; kd < g.kernel[0]; ++kd) {
        for (std::int64_t kh = 0; kh < g.kernel[1]; ++kh) {
            for (std::int64_t kw = 0; kw < g.kernel[2]; ++kw) {
                const float weight = kernel[(kd * g.kernel[1] + kh) * g.kernel[2] + kw];
                const std::int64_t offset = kw * g.dilation[2] - g.padBegin[2];
                std::int64_t first = 0, last = g.out[2];
                if (offset < 0) first = std::min(last, (-offset + g.stride[2] - 1) / g.stride[2]);
                last = g.in[2] - offset <= 0
                           ? 0
                           : std::min(last, (g.in[2] - offset + g.stride[2] - 1) / g.stride[2]);
                if (last <= first) continue;
                for (std::int64_t od = 0; od < g.out[0]; ++od) {
                    const std::int64_t id = od * g.stride[0] + kd * g.dilation[0] - g.padBegin[0];
                    if (id < 0 || id >= g.in[0]) continue;
                    for (std::int64_t oh = 0; oh < g.out[1]; ++oh) {
                        const std::int64_t ih = oh * g.stride[1] + kh * g.dilation[1] - g.padBegin[1];
                        if (ih < 0 || ih >= g.in[1]) continue;
                        const float* src = plane + (id * g.in[1] + ih) * g.in[2] + offset;
                        float* row = dst + (od * g.out[1] + oh) * g.out[2];
                        accelerate::stridedMultiplyAddHere(src + first * g.stride[2], g.stride[2], weight,
                                                           row + first, last - first);
                    }
                }
            }
        }
    }
}

// Channels [firstChannel, lastChannel) of x into out, whose planes lie `outPlane` apart (g.outSize()
// when 0).
void depthwise(const float* x, const float* w, const Geometry& g, std::int64_t firstChannel,
               std::int64_t lastChannel, float* out, std::int64_t outPlane = 0) {
    if (outPlane == 0) outPlane = g.outSize();
    for (std::int64_t ch = firstChannel; ch < lastChannel; ++ch)
        depthwiseChannel(x, w, g, ch, out + ch * outPlane);
}

// Output planes up to this size are made in a local plane and streamed out by a band of a split.
constexpr std::int64_t kStreamedPlaneFloats = 4096;

// The bias, then the merged batch_norm and activation, on values of one output channel, each stage
// rounded in half precision as the separate ops would round it.
class Finish {
public:
    Finish(OpContext& c, std::int64_t channels, bool half) : half_(half) {
        bias_ = c.find("bias");
        if (bias_ && (bias_->count() != channels || !bias_->isFloat()))
            c.fail("bias does not have one value per output channel");
        fusion_ = c.fusion();
        if (fusion_ && fusion_->batchNorm) {
            auto parameter = [&](const char* name) -> const float* {
                const Tensor* t = c.find(name);
                if (!t) return nullptr;
                if (!t->isFloat() || t->count() != channels)
                    c.fail(std::string(name + 1) + " of shape " + t->shape.toString() + " does not have " +
                           std::to_string(channels) + " values");
                return t->f();
            };
            mean_ = parameter("$mean");
            variance_ = parameter("$variance");
            gamma_ = parameter("$gamma");
            beta_ = parameter("$beta");
            if (!mean_ || !variance_) c.fail("needs mean and variance");
            eps_ = static_cast<float>(c.floatValue("$epsilon", 1e-5));
        }
    }
    bool any() const { return bias_ || fusion_; }
    // Whether this is at most the bias and a relu, with no rounding between them (so that a product
    // can add them as it writes its values, which then are the same); `relu` says whether a relu
    // (false whenever this returns false).
    bool biasAndRelu(bool& relu) const {
        const auto activation = fusion_ ? fusion_->activation : Fusion::Activation::none;
        const bool plain =
            !fusion_ || (!mean_ && !half_ &&
                         (activation == Fusion::Activation::relu || activation == Fusion::Activation::none));
        relu = plain && activation == Fusion::Activation::relu;
        return plain;
    }
    const float* bias() const { return bias_ ? bias_->f() : nullptr; }
    void operator()(float* row, std::int64_t count, std::int64_t ch) const {
        const auto n = static_cast<std::size_t>(count);
        if (bias_) {
            const float b = bias_->f()[ch];
            for (std::int64_t k = 0; k < count; ++k) row[k] += b;
        }
        if (!fusion_) return;
        if (half_) accelerate::vroundToHalf(row, n);
        if (mean_) {
            float scale, shift;
            batchNormScaleShift(mean_, variance_, gamma_, beta_, eps_, ch, scale, shift);
            for (std::int64_t k = 0; k < count; ++k) row[k] = row[k] * scale + shift;
            if (half_) accelerate::vroundToHalf(row, n);
        }
        const auto activation = fusion_->activation;
        switch (activation) {
            case Fusion::Activation::none:
                break;
            case Fusion::Activation::relu:
                for (std::int64_t k = 0; k < count; ++k) row[k] = row[k] > 0 ? row[k] : 0.0f;
                break;
            case Fusion::Activation::silu:
                accelerate::vsilu(row, row, n);
                break;
            case Fusion::Activation::sigmoid:
                accelerate::vsigmoid(row, row, n);
                break;
            case Fusion::Activation::tanh:
                accelerate::vtanh(row, row, n);
                break;
        }
        if (half_ && activation != Fusion::Activation::none) accelerate::vroundToHalf(row, n);
    }

private:
    bool half_;
    const Tensor* bias_ = nullptr;
    const Fusion* fusion_ = nullptr;
    const float *mean_ = nullptr, *variance_ = nullptr, *gamma_ = nullptr, *beta_ = nullptr;
    float eps_ = 0;
};

// Geometry and output positions of a convolution of x by w (not transposed), from c's parameters.
ConvShapes convGeometry(OpContext& c, const Tensor& x, const Tensor& w, Geometry& g) {
    const ConvShapes s = checkInputs(c, x, w, false, g);
    readGeometry(c, s.spatial, g, false);
    for (std::size_t d = 0; d < 3; ++d) {
        const std::int64_t span = kernelSpan(c, g.kernel[d], g.dilation[d]);
        // An empty batch's axis is bounded by no count: padded, it may pass 64 bits though its
        // output (fewer positions, as the kernel spans some) does not.
        const __int128 padded = static_cast<__int128>(g.in[d]) + g.padBegin[d] + g.padEnd[d];
        if (padded < span)
            c.fail("kernel of span " + std::to_string(span) + " is larger than the padded input " +
                   std::to_string(static_cast<std::int64_t>(padded)));
        const __int128 out = (padded - span) / g.stride[d] + 1;
        if (out > std::numeric_limits<std::int64_t>::max())
            c.fail("an axis of " + std::to_string(g.in[d]) + " positions padded by " +
                   std::to_string(g.padBegin[d]) + " and " + std::to_string(g.padEnd[d]) +
                   " makes an output of more positions than can be counted");
        g.out[d] = static_cast<std::int64_t>(out);
    }
    return s;
}

// A depthwise convolution that took in the two-dimensional convolution making its input (with a
// packed weight or over few taps; Fusion::producerOp): bands of this convolution's output rows, each
// computing the producer's rows it reads (all channels, through im2col, or from its input's rows
// as they stand when it is pointwise, and the packed product or the taps, as the producer would
// alone) into a scratch of the thread's own, then its own rows from that scratch while it is in cache.
// The producer's output is never written whole: for a subsampling front end's first convolution that
// is tens of megabytes written and read back. Every value is the one the two steps apart give: the
// producer's rows are the same product rows, and each output sums the same taps in the same order.
void convThroughProducer(OpContext& c, const Fusion& fusion) {
    OpContext pc = c.forOperation(*fusion.producerOp, *fusion.producerArgs, fusion.producerFusion);
    const Tensor& px = pc.input("x");
    const Tensor& pw = pc.input("weight");
    if (px.shape.rank() != 4 || px.dtype != DType::fp32 || !pw.isFloat())
        c.fail("a merged convolution needs a two-dimensional single-precision one");
    Geometry gp;
    const ConvShapes sp = convGeometry(pc, px, pw, gp);
    if (sp.groups != 1) c.fail("a merged convolution must be ungrouped");
    // The producer's product: through its packed weight, or over few taps straight from its weight,
    // as the producer computes it alone.
    const std::int64_t taps = sp.inChannels * gp.kernelSize();
    if (!pw.packed && taps > accelerate::kFewTaps)
        c.fail("a merged convolution needs a packed weight or at most " +
               std::to_string(accelerate::kFewTaps) + " taps");
    const Tensor* pBias = pc.find("bias");
    if (pBias && (pBias->count() != sp.outChannels || !pBias->isFloat()))
        c.fail("bias does not have one value per output channel");
    const Fusion* pf = pc.fusion();
    if (pf && (pf->residual || pf->channelsLastInput || pf->channelsLastOutput || pf->normaliseRows ||
               pf->batchNorm))
        c.fail("a merged convolution takes only an activation");
    // This convolution, over the producer's output.
    Tensor x;
    x.dtype = DType::fp32;
    x.shape = Shape{sp.batch, sp.outChannels, gp.out[1], gp.out[2]};
    const Tensor& w = c.input("weight");
    Geometry g;
    const ConvShapes s = convGeometry(c, x, w, g);
    if (w.packed || s.groups != s.inChannels || s.outChannels != s.inChannels)
        c.fail("only a depthwise convolution takes in the convolution before it");
    Tensor& out = c.output(0, DType::fp32, Shape{s.batch, s.outChannels, g.out[1], g.out[2]});
    if (out.count() == 0) return;
    float* o = out.f();
    const Finish finishing(c, s.outChannels, false), producerFinishing(pc, sp.outChannels, false);
    bool producerRelu = false;
    const bool producerMerged = producerFinishing.biasAndRelu(producerRelu);

    accelerate::GemmEpilogue epilogue;
    epilogue.columnBias = pBias ? pBias->f() : nullptr;
    if (pf) epilogue.activation = productActivation(pf->activation);
    const std::int64_t C = s.inChannels, producedWidth = gp.out[2], rows = g.out[1], width = g.out[2];
    const std::int64_t span = (g.kernel[1] - 1) * g.dilation[1] + 1;
    // Output rows a band takes at once: about 384 KB of the producer's rows in scratch.
    const std::int64_t rowBudget =
        std::max<std::int64_t>(1, (std::int64_t{384} << 10) / (C * producedWidth * 4));
    const std::int64_t bandRows = std::max<std::int64_t>(1, (rowBudget - span) / g.stride[1] + 1);
    const std::int64_t inPerBatch = sp.inChannels * gp.inSize(), kSize = gp.kernelSize();
    for (std::int64_t n = 0; n < s.batch; ++n) {
        const float* xn = px.f() + n * inPerBatch;
        float* on = o + n * C * g.outSize();
        accelerate::parallelFor(
            rows, C * width * (g.kernelSize() + 4 * kSize), [&](std::int64_t r0, std::int64_t r1) {
                thread_local std::vector<float> produced, cols;
                for (std::int64_t band = r0; band < r1; band += bandRows) {
                    const std::int64_t end = std::min(r1, band + bandRows);
                    // The producer's rows these output rows read, inside its output.
                    const std::int64_t first =
                        std::clamp<std::int64_t>(band * g.stride[1] - g.padBegin[1], 0, gp.out[1]);
                    const std::int64_t last = std::clamp<std::int64_t>(
                        (end - 1) * g.stride[1] - g.padBegin[1] + span, first, gp.out[1]);
                    Geometry bandP = gp;
                    bandP.out[1] = last - first;
                    bandP.padBegin[1] = gp.padBegin[1] - first * gp.stride[1];
                    const std::int64_t positions = bandP.outSize();
                    if (positions > 0) {
                        produced.resize(static_cast<std::size_t>(C * positions));
                        // A pointwise producer reads the band's rows of its input as they stand (each
                        // channel's positions in a row): no columns to make.
                        const float* columns = xn + first * gp.in[2];
                        std::int64_t ldColumns = gp.inSize();
                        if (!gp.pointwise()) {
                            cols.resize(static_cast<std::size_t>(sp.inChannels * kSize * positions));
                            im2col(xn, sp.inChannels, bandP, cols.data());
                            columns = cols.data();
                            ldColumns = positions;
                        }
                        if (pw.packed) {
                            accelerate::packedGemm(positions, columns, ldColumns, true, *pw.packed,
                                                   produced.data(), positions, true, epilogue);
                        } else {
                            const float* bias = producerMerged ? producerFinishing.bias() : nullptr;
                            accelerate::tapRowsHere(pw.f(), taps, columns, ldColumns, C, positions,
                                                    produced.data(), positions, bias, producerRelu);
                            if (!producerMerged) {
                                for (std::int64_t ch = 0; ch < C; ++ch)
                                    producerFinishing(produced.data() + ch * positions, positions, ch);
                            }
                        }
                    }
                    Geometry bandD = g;
                    bandD.in[1] = last - first;
                    bandD.padBegin[1] = g.padBegin[1] + first - band * g.stride[1];
                    bandD.out[1] = end - band;
                    depthwise(produced.data(), w.f(), bandD, 0, C, on + band * width, g.outSize());
                    if (finishing.any()) {
                        for (std::int64_t ch = 0; ch < C; ++ch)
                            finishing(on + ch * g.outSize() + band * width, (end - band) * width, ch);
                    }
                }
            });
    }
}

void conv(OpContext& c) {
    if (const Fusion* merged = c.fusion(); merged && merged->producerOp) {
        convThroughProducer(c, *merged);
        return;
    }
    const Tensor& w = c.input("weight");
    // The plan may merge a transpose of the last two axes into a one-dimensional convolution with a
    // packed weight: x then arrives as [batch, positions, channels], and the output is written that
    // way when the transpose followed it.
    const Fusion* fusion = c.fusion();
    const bool channelsLastIn = fusion && fusion->channelsLastInput;
    const bool channelsLastOut = fusion && fusion->channelsLastOutput;
    const bool normalise = fusion && fusion->normaliseRows;
    if (fusion && (channelsLastIn || channelsLastOut || fusion->residual) &&
        (!w.packed || c.input("x").shape.rank() != 3))
        c.fail("merged work needs a one-dimensional convolution with a packed weight");
    // A merged layer norm normalises the channels of each position, so x must arrive channels-last.
    if (normalise && !channelsLastIn) c.fail("a merged layer norm needs the input channels-last");
    if (fusion && fusion->batchNorm && w.packed) c.fail("a merged batch_norm needs an unpacked weight");
    Tensor x = c.input("x");
    if (channelsLastIn) std::swap(x.shape[1], x.shape[2]);
    Geometry g;
    const ConvShapes s = convGeometry(c, x, w, g);
    Shape shape;
    shape.push_back(s.batch);
    shape.push_back(s.outChannels);
    for (int d = 3 - s.spatial; d < 3; ++d) shape.push_back(g.out[static_cast<std::size_t>(d)]);
    if (channelsLastOut) std::swap(shape[1], shape[2]);
    Tensor& out = c.output(0, x.dtype, shape);
    float* o = out.f();
    // Before any size is multiplied out: an empty batch's axes (and an empty weight's kernel) are
    // bounded by no count.
    if (out.count() == 0) return;
    const std::int64_t inPerGroup = s.inChannels / s.groups, outPerGroup = s.outChannels / s.groups;
    const std::int64_t inSize = g.inSize(), outSize = g.outSize(), kSize = g.kernelSize();

    const bool pointwise = g.pointwise();
    const bool isDepthwise = inPerGroup == 1 && outPerGroup == 1;
    if (w.packed) {
        // The weight was packed at load as Wᵀ ([in x kernel, out]): out (channels x positions) is
        // written transposed from positions x (in x kernel) times Wᵀ, bias and rounding included.
        const Tensor* bias = c.find("bias");
        if (s.groups != 1) c.fail("a packed weight needs an ungrouped convolution");
        if (bias && (bias->count() != s.outChannels || !bias->isFloat()))
            c.fail("bias does not have one value per output channel");
        accelerate::GemmEpilogue epilogue;
        epilogue.columnBias = bias ? bias->f() : nullptr;
        epilogue.roundToHalf = out.dtype == DType::fp16;
        const float* residual = nullptr;
        if (fusion) {
            epilogue.activation = productActivation(fusion->activation);
            if (fusion->residual) {
                const Tensor& r = c.input("$residual");
                if (!r.isFloat() || r.shape != out.shape)
                    c.fail("the residual " + r.shape.toString() + " does not match " + out.shape.toString());
                residual = r.f();
                epilogue.residualStride = channelsLastOut ? s.outChannels : outSize;
                epilogue.residualScale = fusion->residualScale;
            }
        }
        const std::int64_t perBatch = s.inChannels * inSize;
        // The merged layer norm: the product normalises each position's channels as it prepares its
        // rows when it reads the input as it stands (pointwise); otherwise they are normalised first.
        accelerate::RowNormalisation normalisation;
        if (normalise) {
            normalisation.epsilon = fusion->normEpsilon;
            normalisation.roundToHalf = x.dtype == DType::fp16;
            if (pointwise) epilogue.normaliseRows = &normalisation;
        }
        for (std::int64_t n = 0; n < s.batch; ++n) {
            // A is positions x (channels x kernel): the input itself, read transposed unless it is
            // channels-last already.
            const float* cols = x.f() + n * perBatch;
            if (normalise && !pointwise) {
                float* rows = c.scratch<float>(static_cast<std::size_t>(perBatch), 2);
                accelerate::layerNormRows(cols, rows, static_cast<std::size_t>(inSize),
                                          static_cast<std::size_t>(s.inChannels), nullptr, nullptr,
                                          normalisation.epsilon, normalisation.roundToHalf);
                cols = rows;
            }
            bool transposeA = !channelsLastIn;
            std::int64_t lda = channelsLastIn ? s.inChannels : outSize;
            if (!pointwise) {
                if (channelsLastIn) {
                    float* planar = c.scratch<float>(static_cast<std::size_t>(perBatch), 1);
                    for (std::int64_t p = 0; p < inSize; ++p)
                        for (std::int64_t ch = 0; ch < s.inChannels; ++ch)
                            planar[ch * inSize + p] = cols[p * s.inChannels + ch];
                    cols = planar;
                }
                float* scratch = c.scratch<float>(checkedProduct({s.inChannels, kSize, outSize}));
                im2col(cols, s.inChannels, g, scratch);
                cols = scratch;
                transposeA = true;
                lda = outSize;
            }
            if (residual) epilogue.residual = residual + n * s.outChannels * outSize;
            accelerate::packedGemm(outSize, cols, lda, transposeA, *w.packed, o + n * s.outChannels * outSize,
                                   channelsLastOut ? s.outChannels : outSize, !channelsLastOut, epilogue);
        }
        if (epilogue.roundToHalf) c.markRoundedToHalf(0);
        return;
    }
    const bool half = out.dtype == DType::fp16;
    const Finish finishing(c, s.outChannels, half);
    auto finish = [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t plane = first; plane < last; ++plane)
            finishing(o + plane * outSize, outSize, plane % s.outChannels);
    };
    // Few taps a channel (a front end's first convolution, over one input channel): each output
    // channel's row made straight from the columns and finished while it is in cache.
    const std::int64_t taps = inPerGroup * kSize;
    const bool fewTaps = !isDepthwise && taps <= accelerate::kFewTaps;
    bool relu = false;
    const bool merged = fewTaps && finishing.biasAndRelu(relu);
    for (std::int64_t n = 0; n < s.batch; ++n) {
        const float* xn = x.f() + n * s.inChannels * inSize;
        float* on = o + n * s.outChannels * outSize;
        if (isDepthwise && !pointwise) {
            // Channels side by side on the pool, each finished while it is in cache. A band of a
            // split makes each plane in its caches and streams it out (copyStreamingHere): the next
            // op reads the planes on other threads, and ordinary stores first took the lines back
            // from them.
            accelerate::parallelFor(
                s.inChannels, kSize * outSize, [&](std::int64_t first, std::int64_t last) {
                    const bool stream = last - first < s.inChannels && outSize <= kStreamedPlaneFloats;
                    float local[kStreamedPlaneFloats];
                    for (std::int64_t ch = first; ch < last; ++ch) {
                        float* plane = stream ? local : on + ch * outSize;
                        depthwiseChannel(xn, w.f(), g, ch, plane);
                        finishing(plane, outSize, ch);
                        if (stream)
                            accelerate::copyStreamingHere(local, on + ch * outSize,
                                                          static_cast<std::size_t>(outSize));
                    }
                    if (stream) accelerate::streamingFence();
                });
            continue;
        }
        for (std::int64_t grp = 0; grp < s.groups; ++grp) {
            const float* wg = w.f() + grp * outPerGroup * inPerGroup * kSize;
            const float* xg = xn + grp * inPerGroup * inSize;
            float* og = on + grp * outPerGroup * outSize;
            const float* cols = xg;
            if (!pointwise) {
                float* scratch = c.scratch<float>(checkedProduct({inPerGroup, kSize, outSize}));
                im2col(xg, inPerGroup, g, scratch);
                cols = scratch;
            }
            if (fewTaps) {
                // Channels side by side on the pool, and spans of positions too, so that few channels
                // over many positions still spread; a unit is one channel's span, runs of channels of
                // one span taken together.
                const std::int64_t span = std::min<std::int64_t>(outSize, 4096);
                const std::int64_t spans = (outSize + span - 1) / span;
                const float* bias =
                    merged && finishing.bias() ? finishing.bias() + grp * outPerGroup : nullptr;
                const std::int64_t channel0 = grp * outPerGroup;
                accelerate::parallelFor(
                    outPerGroup * spans, 2 * taps * span, [&](std::int64_t first, std::int64_t last) {
                        for (std::int64_t u = first; u < last;) {
                            const std::int64_t q = u / outPerGroup, ch = u % outPerGroup;
                            const std::int64_t count = std::min(last - u, outPerGroup - ch);
                            const std::int64_t p0 = q * span, length = std::min(span, outSize - p0);
                            float* rows = og + ch * outSize + p0;
                            accelerate::tapRowsHere(wg + ch * taps, taps, cols + p0, outSize, count, length,
                                                    rows, outSize, bias ? bias + ch : nullptr, relu);
                            if (!merged) {
                                for (std::int64_t r = 0; r < count; ++r)
                                    finishing(rows + r * outSize, length, channel0 + ch + r);
                            }
                            u += count;
                        }
                    });
                continue;
            }
            accelerate::sgemm(false, false, blasInt(c, outPerGroup), blasInt(c, outSize),
                              blasInt(c, inPerGroup * kSize), 1.0f, wg, blasInt(c, inPerGroup * kSize), cols,
                              blasInt(c, outSize), 0.0f, og, blasInt(c, outSize));
        }
        if (finishing.any() && !fewTaps) {
            accelerate::parallelFor(s.outChannels, outSize, [&](std::int64_t first, std::int64_t last) {
                finish(n * s.outChannels + first, n * s.outChannels + last);
            });
        }
    }
    if (half && fusion) c.markRoundedToHalf(0);
}

void convTranspose(OpContext& c) {
    const Tensor& x = c.input("x");
    const Tensor& w = c.input("weight");
    Geometry g;
    const ConvShapes s = checkInputs(c, x, w, true, g);
    readGeometry(c, s.spatial, g, true);
    const int base = 3 - s.spatial;
    auto requested = c.optionalIntValues("output_shape");
    const std::string padType = c.stringValue("pad_type", "valid");
    const bool same = padType == "same" || padType == "same_lower";
    for (int d = base; d < 3; ++d) {
        const auto u = static_cast<std::size_t>(d);
        if (requested) {
            const std::size_t n = requested->size();
            if (n < static_cast<std::size_t>(s.spatial)) c.fail("output_shape has too few dimensions");
            g.out[u] = (*requested)[n - static_cast<std::size_t>(3 - d)];
        } else {
            // An empty x's axes (and an empty weight's kernel) are bounded by no count, and spread
            // `stride` apart may reach past 64 bits. "same" makes in * stride outputs, also where the
            // kernel spans less than a stride: no padding covers the positions past its last reach,
            // which stay zero.
            std::int64_t spread = 0, span = 0, natural = 0;
            if (__builtin_mul_overflow(g.in[u] - 1, g.stride[u], &spread) ||
                __builtin_mul_overflow(g.kernel[u] - 1, g.dilation[u], &span) ||
                __builtin_add_overflow(spread, span, &natural) ||
                __builtin_add_overflow(natural, 1, &natural) ||
                __builtin_sub_overflow(natural, g.padBegin[u] + g.padEnd[u], &natural) ||
                (same && __builtin_add_overflow(spread, g.stride[u], &natural)))
                c.fail("an axis of " + std::to_string(g.in[u]) + " positions " + std::to_string(g.stride[u]) +
                       " apart makes an output of more positions than can be counted");
            g.out[u] = natural;
        }
        if (g.out[u] < 0) c.fail("the transposed convolution has a negative output size");
    }
    Shape shape;
    shape.push_back(s.batch);
    shape.push_back(s.outChannels);
    for (int d = base; d < 3; ++d) shape.push_back(g.out[static_cast<std::size_t>(d)]);
    Tensor& out = c.output(0, x.dtype, shape);
    float* o = out.f();
    std::fill_n(o, out.count(), 0.0f);
    // Before any size is multiplied out: an empty x's axes (and an empty weight's kernel) are bounded
    // by no count.
    if (out.count() == 0) return;
    const std::int64_t inPerGroup = s.inChannels / s.groups, outPerGroup = s.outChannels / s.groups;
    const std::int64_t inSize = g.inSize(), outSize = g.outSize(), kSize = g.kernelSize();
    float* cols = c.scratch<float>(checkedProduct({outPerGroup, kSize, inSize}));
    for (std::int64_t n = 0; n < s.batch; ++n) {
        for (std::int64_t grp = 0; grp < s.groups; ++grp) {
            const float* wg = w.f() + grp * inPerGroup * outPerGroup * kSize;
            const float* xg = x.f() + (n * s.inChannels + grp * inPerGroup) * inSize;
            float* og = o + (n * s.outChannels + grp * outPerGroup) * outSize;
            if (inSize > 0 && inPerGroup > 0) {
                accelerate::sgemm(true, false, blasInt(c, outPerGroup * kSize), blasInt(c, inSize),
                                  blasInt(c, inPerGroup), 1.0f, wg, blasInt(c, outPerGroup * kSize), xg,
                                  blasInt(c, inSize), 0.0f, cols, blasInt(c, inSize));
                col2im(cols, outPerGroup, g, og);
            }
        }
    }
    addBias(c, c.find("bias"), s.outChannels, o, s.batch, outSize);
}

}  // namespace

void registerConvOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"conv", conv});
    ops.push_back({"conv_transpose", convTranspose});
}

}  // namespace platform::coreml::mil
