/*
 * Turns MIL text into the serialized protocol buffer that describes a model package. The text is
 * written to a scratch bundle and read back through ModelBundle, which yields both the parsed
 * program and the feature descriptions. Two groups of helpers then fill one message:
 * writeDescription and writeFeature cover the interface, while writeBlock walks the operations and
 * passes their arguments through writeBinding and writeValue down to writeType. The write helpers
 * fill the slot their caller hands them, so the order of calls sets the order of repeated fields.
 */
#include "testing/coreml/ModelSpecification.h"

#include <stdexcept>

#include "platform/coreml/ModelBundle.h"
#include "platform/coreml/mil/Program.h"
#include "platform/coreml/package/Model.pb.h"
#include "platform/coreml/package/ProtoTypes.h"
#include "platform/foundation/FileIO.h"
#include "testing/TemporaryDirectory.h"

namespace testing {

namespace {

namespace mil = platform::coreml::mil;
namespace spec = CoreML::Specification;
namespace milspec = CoreML::Specification::MILSpec;
using platform::coreml::MLFeatureDescription;
using platform::coreml::MLFeatureType;
using platform::coreml::MLModelDescription;
using platform::coreml::MLMultiArrayDataType;
using platform::coreml::MLMultiArrayShapeConstraintType;

// Fills `out` according to the kind of `type`. A tensor type such as tensor<fp32, [1, ?]> becomes
// rank 2 with a constant dimension of size 1 and an unknown one; a state wraps its first child by
// recursion.
void writeType(const mil::Type& type, milspec::ValueType& out) {
    switch (type.kind) {
        case mil::Type::Kind::tensor: {
            auto* tensor = out.mutable_tensortype();
            const int code = platform::coreml::package::codeForDType(type.dtype);
            if (code == 0)
                throw std::runtime_error(std::string("a package cannot hold ") + mil::dtypeName(type.dtype) +
                                         " values");
            tensor->set_datatype(static_cast<milspec::DataType>(code));
            tensor->set_rank(static_cast<std::int64_t>(type.shape.size()));
            for (auto d : type.shape) {
                auto* dim = tensor->add_dimensions();
                if (d < 0) {
                    // A negative size stands for a dimension known when the program runs. Variadic
                    // is false because the entry covers exactly one dimension, not a run of them.
                    dim->mutable_unknown()->set_variadic(false);
                } else {
                    dim->mutable_constant()->set_size(static_cast<std::uint64_t>(d));
                }
            }
            return;
        }
        case mil::Type::Kind::state:
            writeType(type.children.at(0), *out.mutable_statetype()->mutable_wrappedtype());
            return;
        case mil::Type::Kind::list:
            out.mutable_listtype();
            return;
        case mil::Type::Kind::tuple:
            out.mutable_tupletype();
            return;
        case mil::Type::Kind::dict:
            out.mutable_dictionarytype();
            return;
    }
}

// Appends the leaves of `v` depth first, so [[1, 2], [3, 4]] gives 1, 2, 3, 4. The pointers refer
// into `v`, which must outlive `out`; nothing already in `out` is cleared.
void flatten(const mil::Value& v, std::vector<const mil::Value*>& out) {
    if (v.kind == mil::Value::Kind::list || v.kind == mil::Value::Kind::tuple) {
        for (const auto& item : v.items) flatten(item, out);
    } else if (v.kind == mil::Value::Kind::typed) {
        flatten(v.items.at(0), out);
    } else {
        out.push_back(&v);
    }
}

// The type the runtime gives an untyped literal (1 -> int32, 0.5 -> fp32, "x" -> string, [..]).
mil::Type literalType(const mil::Value& v) {
    std::vector<const mil::Value*> items;
    flatten(v, items);
    mil::Type t;
    if (v.kind == mil::Value::Kind::list || v.kind == mil::Value::Kind::tuple)
        t.shape.push_back(static_cast<std::int64_t>(items.size()));
    // The flags start true and a leaf can only clear them, so an empty list leaves all three set.
    // That is why the choice below tests for emptiness first and settles on int32.
    bool ints = true, bools = true, strings = true;
    for (const auto* item : items) {
        ints = ints && item->kind == mil::Value::Kind::number && item->isInteger;
        bools = bools && item->kind == mil::Value::Kind::boolean;
        strings = strings && item->kind == mil::Value::Kind::string;
    }
    // Mixed leaves end up as fp32: for [1, 0.5] the second leaf clears `ints`, and the first
    // clears `bools` and `strings`.
    t.dtype = items.empty() || (ints && !bools) ? mil::DType::int32
              : strings                         ? mil::DType::string
              : bools                           ? mil::DType::bool_
                                                : mil::DType::fp32;
    return t;
}

// A literal or BLOBFILE value with its type; false for values the format stores no other way
// (dictionaries and tuples in attributes).
bool writeValue(const mil::Value& value, milspec::Value& out) {
    // `inner` is the value to store and `type` is what to store it as. For fp32(1) the written
    // type wins over the literal's, so the integer 1 goes out as a float, where a bare 1 would be
    // int32.
    const mil::Value* inner = &value;
    mil::Type type;
    if (value.kind == mil::Value::Kind::typed) {
        type = *value.type;
        inner = &value.items.at(0);
    } else if (value.kind == mil::Value::Kind::dict) {
        return false;
    } else {
        type = literalType(value);
    }
    if (!type.isTensor()) return false;
    writeType(type, *out.mutable_type());
    // A blob's data stays in its file: the message gets the file name and offset, and the type
    // written above tells how to read what is there.
    if (inner->kind == mil::Value::Kind::blob) {
        out.mutable_blobfilevalue()->set_filename(inner->text);
        out.mutable_blobfilevalue()->set_offset(static_cast<std::uint64_t>(inner->integer));
        return true;
    }
    std::vector<const mil::Value*> items;
    flatten(*inner, items);
    // Lets boolean and numeric leaves share one path: true counts as 1, false as 0. Integers pass
    // through a double, which is exact up to 2^53 in magnitude.
    auto number = [](const mil::Value* v) {
        if (v->kind == mil::Value::Kind::boolean) return v->boolean ? 1.0 : 0.0;
        return v->isInteger ? static_cast<double>(v->integer) : v->number;
    };
    auto* tensor = out.mutable_immediatevalue()->mutable_tensor();
    switch (type.dtype) {
        case mil::DType::fp32:
            for (const auto* v : items) tensor->mutable_floats()->add_values(static_cast<float>(number(v)));
            break;
        case mil::DType::fp64:
            for (const auto* v : items) tensor->mutable_doubles()->add_values(number(v));
            break;
        case mil::DType::int32:
        case mil::DType::int16:
        case mil::DType::uint16:
        case mil::DType::uint32:
            for (const auto* v : items)
                tensor->mutable_ints()->add_values(static_cast<std::int32_t>(number(v)));
            break;
        // Integer leaves are read from their own field instead of through number(), since a double
        // cannot tell 9007199254740993 from 9007199254740992.
        case mil::DType::int64:
        case mil::DType::uint64:
            for (const auto* v : items)
                tensor->mutable_longints()->add_values(v->isInteger ? v->integer
                                                                    : static_cast<std::int64_t>(v->number));
            break;
        case mil::DType::bool_:
            for (const auto* v : items) tensor->mutable_bools()->add_values(number(v) != 0);
            break;
        case mil::DType::string:
            for (const auto* v : items) tensor->mutable_strings()->add_values(v->text);
            break;
        default: {
            // Half precision and the 8-bit and smaller types are stored as raw bytes.
            std::string bytes;
            for (std::size_t k = 0; k < items.size(); ++k)
                platform::coreml::package::appendStoredElement(bytes, k, type.dtype, number(items[k]));
            tensor->mutable_bytes()->set_values(bytes);
            break;
        }
    }
    return true;
}

void writeNamed(const std::vector<std::pair<std::string, mil::Type>>& values,
                google::protobuf::RepeatedPtrField<milspec::NamedValueType>& out) {
    for (const auto& [name, type] : values) {
        auto* named = out.Add();
        named->set_name(name);
        writeType(type, *named->mutable_type());
    }
}

// Adds one binding per call: a name for an identifier, an inline value otherwise. Repeated calls
// on the same Argument build up a list, which is how writeBlock stores a tuple.
void writeBinding(const mil::Value& v, milspec::Argument& out) {
    auto* binding = out.add_arguments();
    if (v.kind == mil::Value::Kind::identifier) {
        binding->set_name(v.text);
    } else if (!writeValue(v, *binding->mutable_value())) {
        throw std::runtime_error("an argument value a package cannot hold");
    }
}

void writeBlock(const std::vector<mil::Operation>& operations, const std::vector<std::string>& outputs,
                milspec::Block& out) {
    for (const auto& name : outputs) out.add_outputs(name);
    for (const auto& op : operations) {
        auto* o = out.add_operations();
        o->set_type(op.opType);
        writeNamed(op.outputs, *o->mutable_outputs());
        for (const auto& arg : op.arguments) {
            // Indexing the map creates the entry, so an argument with an empty tuple is still
            // present, with no bindings. For a tuple (a, b) the same Argument receives two
            // bindings, a then b.
            auto& argument = (*o->mutable_inputs())[arg.name];
            if (arg.value.kind == mil::Value::Kind::tuple) {
                for (const auto& item : arg.value.items) writeBinding(item, argument);
            } else {
                writeBinding(arg.value, argument);
            }
        }
        for (const auto& [name, value] : op.attributes) {
            // Converted into a local first, because indexing the attribute map before knowing the
            // result would leave an empty entry under the name of a value that cannot be stored.
            milspec::Value converted;
            if (writeValue(value, converted)) (*o->mutable_attributes())[name] = converted;
        }
        for (const auto& nested : op.blocks) {
            auto* block = o->add_blocks();
            writeNamed(nested.inputs, *block->mutable_inputs());
            writeBlock(nested.operations, nested.outputs, *block);
        }
    }
}

spec::ArrayFeatureType::ArrayDataType arrayCode(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16:
            return spec::ArrayFeatureType::FLOAT16;
        case MLMultiArrayDataType::float32:
            return spec::ArrayFeatureType::FLOAT32;
        case MLMultiArrayDataType::float64:
            return spec::ArrayFeatureType::DOUBLE;
        case MLMultiArrayDataType::int32:
            return spec::ArrayFeatureType::INT32;
    }
    return spec::ArrayFeatureType::FLOAT32;
}

// Integer, double and string features need just the selected type, a state reads its
// stateConstraint, and whatever else falls through to the multi-array part. The description must
// carry the constraint that fits its type, as it is dereferenced directly.
void writeFeature(const MLFeatureDescription& d, spec::FeatureDescription& out) {
    out.set_name(d.name);
    auto* type = out.mutable_type();
    type->set_isoptional(d.isOptional);
    switch (d.type) {
        case MLFeatureType::int64:
            type->mutable_int64type();
            return;
        case MLFeatureType::double_:
            type->mutable_doubletype();
            return;
        case MLFeatureType::string:
            type->mutable_stringtype();
            return;
        case MLFeatureType::state: {
            auto* array = type->mutable_statetype()->mutable_arraytype();
            for (auto dim : d.stateConstraint->bufferShape) array->add_shape(dim);
            array->set_datatype(arrayCode(d.stateConstraint->dataType));
            return;
        }
        default:
            break;
    }
    auto* array = type->mutable_multiarraytype();
    const auto& c = *d.multiArrayConstraint;
    for (auto dim : c.shape) array->add_shape(dim);
    array->set_datatype(arrayCode(c.dataType));
    if (c.shapeConstraint.type == MLMultiArrayShapeConstraintType::enumerated) {
        for (const auto& shape : c.shapeConstraint.enumeratedShapes) {
            auto* s = array->mutable_enumeratedshapes()->add_shapes();
            for (auto dim : shape) s->add_shape(dim);
        }
    } else if (c.shapeConstraint.type == MLMultiArrayShapeConstraintType::range) {
        for (const auto& [lo, hi] : c.shapeConstraint.sizeRangeForDimension) {
            auto* r = array->mutable_shaperange()->add_sizeranges();
            // The lower bound goes into an unsigned field and is cast, so it must not be negative;
            // the upper bound is passed as it stands and keeps its sign.
            r->set_lowerbound(static_cast<std::uint64_t>(lo));
            r->set_upperbound(hi);
        }
    }
}

template <class Input, class Output, class State>
void writeDescription(const MLModelDescription& d, Input* inputs, Output* outputs, State* states) {
    for (const auto& [name, feature] : d.inputDescriptionsByName) writeFeature(feature, *inputs->Add());
    // Outputs follow outputNames, not the iteration order of the map. A listed name without a
    // description makes at() throw std::out_of_range.
    for (const auto& name : d.outputNames) writeFeature(d.outputDescriptionsByName.at(name), *outputs->Add());
    for (const auto& [name, feature] : d.stateDescriptionsByName) writeFeature(feature, *states->Add());
}

}  // namespace

std::string modelSpecification(const std::string& programText,
                               const std::optional<std::string>& metadataJson) {
    // The description the runtime would make of this program in a bundle: write one and read it back.
    TemporaryDirectory scratch("voxtil-spec");
    const auto bundle = scratch.path() / "Spec.mlmodelc";
    std::filesystem::create_directories(bundle);
    platform::foundation::writeFileAtomically(bundle / "coremldata.bin", "spec\n");
    platform::foundation::writeFileAtomically(bundle / "model.mil", programText);
    if (metadataJson) platform::foundation::writeFileAtomically(bundle / "metadata.json", *metadataJson);
    // `program` below refers to data reached through `files`, so `files` has to live until the
    // message is built. `scratch` is declared earlier and is therefore destroyed after it.
    const auto files = platform::coreml::ModelBundle::read(bundle);
    const mil::Program& program = files.program();

    spec::Model model;
    model.set_specificationversion(9);
    auto* description = model.mutable_description();
    const std::string defaultName = files.defaultFunctionName();
    const MLModelDescription main = files.describe(files.function(defaultName));
    writeDescription(main, description->mutable_input(), description->mutable_output(),
                     description->mutable_state());
    // With one function the top-level lists say everything. With two, both get an entry here, the
    // default one included, in addition to the top-level lists that describe the default function.
    if (program.functions.size() > 1) {
        description->set_defaultfunctionname(defaultName);
        for (const auto& f : program.functions) {
            const MLModelDescription d = files.describe(f);
            auto* function = description->add_functions();
            function->set_name(f.name);
            writeDescription(d, function->mutable_input(), function->mutable_output(),
                             function->mutable_state());
        }
    }
    auto* metadata = description->mutable_metadata();
    metadata->set_author(main.metadata.author);
    metadata->set_shortdescription(main.metadata.description);
    metadata->set_versionstring(main.metadata.version);
    metadata->set_license(main.metadata.license);
    for (const auto& [key, value] : main.metadata.creatorDefined)
        (*metadata->mutable_userdefined())[key] = value;

    auto* out = model.mutable_mlprogram();
    out->set_version(1);
    for (const auto& f : program.functions) {
        auto& function = (*out->mutable_functions())[f.name];
        // The same string is set as the function's opset and used as the key of its block; the two
        // must agree for a reader to find the block. A function without an opset gets CoreML7 in
        // both places.
        const std::string opset = f.opset.empty() ? "CoreML7" : f.opset;
        function.set_opset(opset);
        writeNamed(f.inputs, *function.mutable_inputs());
        writeBlock(f.operations, f.outputs, (*function.mutable_block_specializations())[opset]);
    }
    std::string bytes;
    if (!model.SerializeToString(&bytes)) throw std::runtime_error("cannot serialize the model description");
    return bytes;
}

}  // namespace testing
