#include "Frames.h"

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
    const Machine charged = charge_per_byte(semiotic, -1.0f);

    Machine frame;
    const StateId start = frame.AddState();
    const StateId open = frame.AddState();             // at the start or after a semiotic token and space
    const StateId afterPlainSpace = frame.AddState();  // after plain text and space: semiotic only
    const StateId afterToken = frame.AddState();       // right after a semiotic token
    const StateId afterPlain = frame.AddState();       // right after plain text ending in a word character
    const StateId afterPlainEdge = frame.AddState();   // right after plain text ending in an edge mark
    const StateId tokenIn = frame.AddState();
    frame.SetStart(start);
    for (StateId s : {open, afterPlainSpace, afterToken, afterPlain, afterPlainEdge}) {
        frame.SetFinal(s, Arc::Weight::One());
    }
    splice(frame, start, drop_space, open);
    frame.AddArc(start, Arc(0, 0, Arc::Weight::One(), open));
    for (StateId s : {open, afterPlainSpace, afterPlainEdge}) {
        frame.AddArc(s, Arc(0, 0, Arc::Weight::One(), tokenIn));
    }
    splice(frame, tokenIn, charged, afterToken);
    splice(frame, open, plain_end_other, afterPlain);
    splice(frame, open, plain_end_edge, afterPlainEdge);
    splice(frame, afterToken, drop_space, open);
    splice(frame, afterToken, edge_plain_end_other, afterPlain);
    splice(frame, afterToken, edge_plain_end_edge, afterPlainEdge);
    splice(frame, afterToken, edge_plain_edges_only, afterPlain);
    splice(frame, afterPlain, drop_space, afterPlainSpace);
    splice(frame, afterPlainEdge, drop_space, afterPlainSpace);
    return frame;
}

Machine unspaced_frame(const Machine& semiotic, const Machine& text_char) {
    const Machine plain = plain_token(optimize(plus(text_char)));
    const Machine charged = charge_per_byte(semiotic, -1.0f);
    Machine frame;
    const StateId open = frame.AddState();
    const StateId afterPlain = frame.AddState();
    frame.SetStart(open);
    frame.SetFinal(open, Arc::Weight::One());
    frame.SetFinal(afterPlain, Arc::Weight::One());
    const StateId tokenIn = frame.AddState();
    frame.AddArc(open, Arc(0, 0, Arc::Weight::One(), tokenIn));
    frame.AddArc(afterPlain, Arc(0, 0, Arc::Weight::One(), tokenIn));
    splice(frame, tokenIn, charged, open);
    splice(frame, open, plain, afterPlain);
    return frame;
}

}  // namespace vori::grammar_compiler
