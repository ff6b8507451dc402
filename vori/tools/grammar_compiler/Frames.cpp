#include "Frames.h"

#include <set>
#include <string>
#include <vector>

#include <fst/rmepsilon.h>
#include <fst/vector-fst.h>

namespace vori::grammar_compiler {
namespace {

using StateId = Arc::StateId;

Machine plus(const Machine& m) {
    return repeat(m, 1, -1);
}

Machine star(const Machine& m) {
    return repeat(m, 0, -1);
}

// Quotes and backslashes of plain text, escaped.
Machine escaper() {
    const Machine quote = string_acceptor("\"");
    const Machine backslash = string_acceptor("\\");
    const Machine other = difference(any_char(), unite(quote, backslash));
    return star(unite_all({other, string_pair("\"", "\\q"), string_pair("\\", "\\\\")}));
}

// The same relation, but the first input byte is read before anything is written: a token's tag is
// only written once the text has shown which tokens it can start, so that the engine does not
// expand every class's tag at every place a token could begin.
Machine read_first_byte_first(const Machine& tokens) {
    Machine inputs = input_side(tokens);
    ::fst::RmEpsilon(&inputs);
    std::set<Label> firsts;
    if (inputs.Start() != ::fst::kNoStateId) {
        for (::fst::ArcIterator<Machine> arcs(inputs, inputs.Start()); !arcs.Done(); arcs.Next()) {
            firsts.insert(arcs.Value().ilabel);
        }
    }
    Machine bytes;
    const StateId loop = bytes.AddState();
    bytes.SetStart(loop);
    bytes.SetFinal(loop, Arc::Weight::One());
    for (Label b = 1; b <= 255; ++b) bytes.AddArc(loop, Arc(b, b, Arc::Weight::One(), loop));
    std::vector<Machine> branches;
    for (Label b : firsts) {
        if (b == 0) continue;
        const std::string byte(1, static_cast<char>(b));
        // Reads the rest of the text and hands the token machine the byte it already read.
        const Machine restore = concat(insert_output(string_acceptor(byte)), bytes);
        branches.push_back(concat(string_pair(byte, ""), optimize(compose(restore, tokens))));
    }
    return unite_all(branches);
}

}  // namespace

Machine white_space() {
    return char_class({{0x09, 0x0D},
                       {0x20, 0x20},
                       {0x85, 0x85},
                       {0xA0, 0xA0},
                       {0x1680, 0x1680},
                       {0x2000, 0x200A},
                       {0x2028, 0x2029},
                       {0x202F, 0x202F},
                       {0x205F, 0x205F},
                       {0x3000, 0x3000}},
                      false);
}

Machine plain_token(const Machine& text) {
    Machine escaped = compose(text, escaper());
    return concat(concat(insert_output(string_acceptor("tokens { name: \"")), escaped),
                  insert_output(string_acceptor("\" } ")));
}

Machine spaced_frame(const Machine& semiotic, const Machine& word_char, const Machine& edge_char) {
    const Machine space = plus(white_space());
    const Machine drop_space = delete_input(space);
    const Machine one_space = cross(space, string_acceptor(" "));
    const Machine word = plus(word_char);
    // Plain text: words joined by single spaces.
    const Machine text = concat(word, star(concat(one_space, word)));
    // Plain text may touch a semiotic token only through a word made of edge marks alone, as in
    // "($5)," or "5,": marks inside a word ("24:00") do not cut it.
    const Machine any = star(any_char());
    const Machine edges = plus(edge_char);
    const Machine starts_with_edge = concat(edges, unite(empty_string(), concat(white_space(), any)));
    const Machine ends_with_edge = concat(unite(empty_string(), concat(any, white_space())), edges);
    const Machine ends_otherwise = difference(any, ends_with_edge);

    const Machine plain_end_edge = plain_token(optimize(compose(ends_with_edge, text)));
    const Machine plain_end_other = plain_token(optimize(compose(ends_otherwise, text)));
    // Between two semiotic tokens the plain text must hold white space: in "5:30" the colon is
    // inside one word.
    const Machine has_space = concat(concat(any, white_space()), any);
    const Machine edge_both = compose(starts_with_edge, ends_with_edge);
    const Machine edge_plain_end_edge = plain_token(optimize(compose(compose(edge_both, has_space), text)));
    const Machine edge_plain_edges_only =
        plain_token(optimize(compose(difference(edge_both, has_space), text)));
    const Machine edge_plain_end_other =
        plain_token(optimize(compose(compose(starts_with_edge, ends_otherwise), text)));
    const Machine charged = charge_per_byte(read_first_byte_first(semiotic), -1.0f);

    // Two layers of states: before the first semiotic token and after it. Only the second is final,
    // so a text without anything to read aloud has no reading at all and the driver hands it back
    // byte for byte.
    Machine frame;
    const StateId start = frame.AddState();
    const StateId tokenIn = frame.AddState();
    struct Layer {
        StateId open;             // at the start or after a semiotic token and space
        StateId afterPlainSpace;  // after plain text and space: semiotic only
        StateId afterPlain;       // right after plain text ending in a word character
        StateId afterPlainEdge;   // right after plain text ending in an edge mark
    };
    Layer layers[2];
    for (Layer& layer : layers) {
        layer.open = frame.AddState();
        layer.afterPlainSpace = frame.AddState();
        layer.afterPlain = frame.AddState();
        layer.afterPlainEdge = frame.AddState();
    }
    const StateId afterToken = frame.AddState();  // right after a semiotic token
    frame.SetStart(start);
    const Layer& seen = layers[1];
    for (StateId s : {seen.open, seen.afterPlainSpace, afterToken, seen.afterPlain, seen.afterPlainEdge}) {
        frame.SetFinal(s, Arc::Weight::One());
    }
    splice(frame, start, drop_space, layers[0].open);
    frame.AddArc(start, Arc(0, 0, Arc::Weight::One(), layers[0].open));
    for (const Layer& layer : layers) {
        for (StateId s : {layer.open, layer.afterPlainSpace, layer.afterPlainEdge}) {
            frame.AddArc(s, Arc(0, 0, Arc::Weight::One(), tokenIn));
        }
        splice(frame, layer.open, plain_end_other, layer.afterPlain);
        splice(frame, layer.open, plain_end_edge, layer.afterPlainEdge);
        splice(frame, layer.afterPlain, drop_space, layer.afterPlainSpace);
        splice(frame, layer.afterPlainEdge, drop_space, layer.afterPlainSpace);
    }
    splice(frame, tokenIn, charged, afterToken);
    splice(frame, afterToken, drop_space, seen.open);
    splice(frame, afterToken, edge_plain_end_other, seen.afterPlain);
    splice(frame, afterToken, edge_plain_end_edge, seen.afterPlainEdge);
    splice(frame, afterToken, edge_plain_edges_only, seen.afterPlain);
    return frame;
}

Machine unspaced_frame(const Machine& semiotic, const Machine& text_char) {
    // A run of digits is never cut between two tokens (nor between a token and plain text): "2024"
    // is one number, not "20" and "24". So what follows a token or plain text that ends in a digit
    // must not start with one. Each kind of token is split by whether it starts and ends with a digit.
    const Machine digit = char_class({{'0', '9'}, {0xFF10, 0xFF19}}, false);
    const Machine any = star(any_char());
    const Machine starts_digit = concat(digit, any);
    const Machine starts_other = difference(any, starts_digit);
    const Machine ends_digit = concat(any, digit);
    const Machine ends_other = difference(any, ends_digit);
    const auto shaped = [](const Machine& start, const Machine& end, const Machine& m) {
        return compose(compose(start, end), m);
    };
    const Machine plain = optimize(plus(text_char));
    const auto plain_part = [&](const Machine& start, const Machine& end) {
        return plain_token(optimize(shaped(start, end, plain)));
    };
    const auto token_part = [&](const Machine& start, const Machine& end) {
        return charge_per_byte(read_first_byte_first(optimize(shaped(start, end, semiotic))), -1.0f);
    };

    // As in the spaced frame, a text without a semiotic token has no reading: only the states after
    // one are final.
    Machine frame;
    struct Layer {
        StateId open;         // at the start, or after a token that ends in another character
        StateId after_digit;  // after a token that ends in a digit
        StateId plain_other;  // after plain text that ends in another character
        StateId plain_digit;  // after plain text that ends in a digit
    };
    Layer layers[2];
    for (Layer& layer : layers) {
        layer.open = frame.AddState();
        layer.after_digit = frame.AddState();
        layer.plain_other = frame.AddState();
        layer.plain_digit = frame.AddState();
    }
    const StateId token_any = frame.AddState();    // a token may start with anything
    const StateId token_other = frame.AddState();  // a token must not start with a digit
    frame.SetStart(layers[0].open);
    const Layer& seen = layers[1];
    for (StateId s : {seen.open, seen.after_digit, seen.plain_other, seen.plain_digit}) {
        frame.SetFinal(s, Arc::Weight::One());
    }
    frame.AddArc(token_any, Arc(0, 0, Arc::Weight::One(), token_other));
    splice(frame, token_any, token_part(starts_digit, ends_digit), seen.after_digit);
    splice(frame, token_any, token_part(starts_digit, ends_other), seen.open);
    splice(frame, token_other, token_part(starts_other, ends_digit), seen.after_digit);
    splice(frame, token_other, token_part(starts_other, ends_other), seen.open);
    const Machine plain_any_digit = plain_part(any, ends_digit);
    const Machine plain_any_other = plain_part(any, ends_other);
    const Machine plain_other_digit = plain_part(starts_other, ends_digit);
    const Machine plain_other_other = plain_part(starts_other, ends_other);
    for (const Layer& layer : layers) {
        frame.AddArc(layer.open, Arc(0, 0, Arc::Weight::One(), token_any));
        frame.AddArc(layer.plain_other, Arc(0, 0, Arc::Weight::One(), token_any));
        frame.AddArc(layer.after_digit, Arc(0, 0, Arc::Weight::One(), token_other));
        frame.AddArc(layer.plain_digit, Arc(0, 0, Arc::Weight::One(), token_other));
        splice(frame, layer.open, plain_any_digit, layer.plain_digit);
        splice(frame, layer.open, plain_any_other, layer.plain_other);
        splice(frame, layer.after_digit, plain_other_digit, layer.plain_digit);
        splice(frame, layer.after_digit, plain_other_other, layer.plain_other);
    }
    return frame;
}

}  // namespace vori::grammar_compiler
