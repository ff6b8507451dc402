/*
 * Turns the presence of headers into macros while preprocessing: __has_include probes a path, a
 * found header is included, and its macro expands to the address of a function, otherwise to
 * nullptr. Nothing is defined or stored here; the chain sources expand the macros where they need
 * an entry. English has one macro per class, while the other languages have one for their whole
 * chain. The English spoken-to-written time and cardinal entries at the end differ in form, the
 * latter being a plain 1 or 0.
 */
#pragma once

// The taggers the chains call, each wired in when its class header exists, so that a language
// folder can land one class at a time. An absent class is a null entry, which the chains treat as
// a tagger that declines. German, Spanish, French, Hindi, Japanese and Chinese are wired in as a
// whole: the entry is the language's own chain, which keeps the order of its classes. Include only
// from the chain sources.

#include "vori/engine/Tagger.h"

// itn/en
#if __has_include("vori/itn/en/Whitelist.h")
#include "vori/itn/en/Whitelist.h"
// The text is expanded where the macro is used, so itn must be reachable by name lookup there. If
// parse is overloaded, the pointer type at that place picks the overload.
#define VORI_ITN_EN_WHITELIST &itn::en::whitelist::parse
#else
// nullptr converts to any function pointer type, so the using code compiles unchanged without the
// header. Calling a null function pointer is undefined, so an entry has to be tested before the
// call.
#define VORI_ITN_EN_WHITELIST nullptr
#endif
#if __has_include("vori/itn/en/Punctuation.h")
#include "vori/itn/en/Punctuation.h"
#define VORI_ITN_EN_PUNCTUATION &itn::en::punctuation::parse
#else
// Both branches must define the macro. Without this one, a missing header would leave an
// undeclared name in the chain instead of an entry that can be skipped.
#define VORI_ITN_EN_PUNCTUATION nullptr
#endif
#if __has_include("vori/itn/en/Money.h")
#include "vori/itn/en/Money.h"
// Money exists in both directions, and the prefix keeps them apart: VORI_ITN_EN_MONEY names
// itn::en::money::parse, VORI_TN_EN_MONEY names tn::en::money::parse.
#define VORI_ITN_EN_MONEY &itn::en::money::parse
#else
#define VORI_ITN_EN_MONEY nullptr
#endif
#if __has_include("vori/itn/en/Measure.h")
#include "vori/itn/en/Measure.h"
#define VORI_ITN_EN_MEASURE &itn::en::measure::parse
#else
#define VORI_ITN_EN_MEASURE nullptr
#endif
#if __has_include("vori/itn/en/Date.h")
#include "vori/itn/en/Date.h"
// The order of these blocks has no effect on which tagger is tried first; that follows from where
// the chain sources place the macros.
#define VORI_ITN_EN_DATE &itn::en::date::parse
#else
#define VORI_ITN_EN_DATE nullptr
#endif
#if __has_include("vori/itn/en/Electronic.h")
#include "vori/itn/en/Electronic.h"
#define VORI_ITN_EN_ELECTRONIC &itn::en::electronic::parse
#else
#define VORI_ITN_EN_ELECTRONIC nullptr
#endif
#if __has_include("vori/itn/en/Decimal.h")
#include "vori/itn/en/Decimal.h"
// Just the header's existence is tested. If it is there but declares no parse in this namespace,
// the build stops where the macro is used; it does not fall back to nullptr.
#define VORI_ITN_EN_DECIMAL &itn::en::decimal::parse
#else
#define VORI_ITN_EN_DECIMAL nullptr
#endif
#if __has_include("vori/itn/en/Fraction.h")
#include "vori/itn/en/Fraction.h"
#define VORI_ITN_EN_FRACTION &itn::en::fraction::parse
#else
#define VORI_ITN_EN_FRACTION nullptr
#endif
#if __has_include("vori/itn/en/Ordinal.h")
#include "vori/itn/en/Ordinal.h"
#define VORI_ITN_EN_ORDINAL &itn::en::ordinal::parse
#else
// __has_include searches the same paths as #include, so a header outside the include path counts
// as absent and the build goes on with a null entry.
#define VORI_ITN_EN_ORDINAL nullptr
#endif
#if __has_include("vori/itn/en/Word.h")
#include "vori/itn/en/Word.h"
#define VORI_ITN_EN_WORD &itn::en::word::parse
#else
#define VORI_ITN_EN_WORD nullptr
#endif
#if __has_include("vori/itn/en/Telephone.h")
#include "vori/itn/en/Telephone.h"
#define VORI_ITN_EN_TELEPHONE &itn::en::telephone::parse
#else
#define VORI_ITN_EN_TELEPHONE nullptr
#endif

// itn/de, itn/es, itn/fr: each language's span chain (its taggers in their fixed order)
#if __has_include("vori/itn/de/Chain.h")
#include "vori/itn/de/Chain.h"
// One pointer stands for all German taggers, so a missing Chain.h switches off the whole language
// here, not a single class.
#define VORI_ITN_DE_CHAIN &itn::de::try_taggers
#else
#define VORI_ITN_DE_CHAIN nullptr
#endif
#if __has_include("vori/itn/es/Chain.h")
#include "vori/itn/es/Chain.h"
// try_taggers has the same name in the German, Spanish and French namespaces, so a copied block
// must change the namespace as well as the path and the macro.
#define VORI_ITN_ES_CHAIN &itn::es::try_taggers
#else
#define VORI_ITN_ES_CHAIN nullptr
#endif
#if __has_include("vori/itn/fr/Chain.h")
#include "vori/itn/fr/Chain.h"
#define VORI_ITN_FR_CHAIN &itn::fr::try_taggers
#else
#define VORI_ITN_FR_CHAIN nullptr
#endif

// itn/hi, itn/ja, itn/zh: each language's whole-text chain (its rewriters in their fixed order)
#if __has_include("vori/itn/hi/Normalize.h")
#include "vori/itn/hi/Normalize.h"
// The macro ends in _CHAIN like the three above but names normalize_trimmed, a whole-text entry,
// so it does not belong where a span chain is expected.
#define VORI_ITN_HI_CHAIN &itn::hi::normalize_trimmed
#else
#define VORI_ITN_HI_CHAIN nullptr
#endif
#if __has_include("vori/itn/ja/Normalize.h")
#include "vori/itn/ja/Normalize.h"
#define VORI_ITN_JA_CHAIN &itn::ja::normalize_trimmed
#else
#define VORI_ITN_JA_CHAIN nullptr
#endif
#if __has_include("vori/itn/zh/Normalize.h")
#include "vori/itn/zh/Normalize.h"
#define VORI_ITN_ZH_CHAIN &itn::zh::normalize_trimmed
#else
#define VORI_ITN_ZH_CHAIN nullptr
#endif

// tn/en
#if __has_include("vori/tn/en/Whitelist.h")
#include "vori/tn/en/Whitelist.h"
// From here on the entries come from tn::en, in the same pattern of one parse per class.
#define VORI_TN_EN_WHITELIST &tn::en::whitelist::parse
#else
#define VORI_TN_EN_WHITELIST nullptr
#endif
#if __has_include("vori/tn/en/Math.h")
#include "vori/tn/en/Math.h"
// Math, like Roman, Address, Range and Serial below, has an entry in this direction but no
// counterpart under itn/en.
#define VORI_TN_EN_MATH &tn::en::math::parse
#else
#define VORI_TN_EN_MATH nullptr
#endif
#if __has_include("vori/tn/en/Roman.h")
#include "vori/tn/en/Roman.h"
#define VORI_TN_EN_ROMAN &tn::en::roman::parse
#else
#define VORI_TN_EN_ROMAN nullptr
#endif
#if __has_include("vori/tn/en/Money.h")
#include "vori/tn/en/Money.h"
#define VORI_TN_EN_MONEY &tn::en::money::parse
#else
#define VORI_TN_EN_MONEY nullptr
#endif
#if __has_include("vori/tn/en/Measure.h")
#include "vori/tn/en/Measure.h"
#define VORI_TN_EN_MEASURE &tn::en::measure::parse
#else
#define VORI_TN_EN_MEASURE nullptr
#endif
#if __has_include("vori/tn/en/Address.h")
#include "vori/tn/en/Address.h"
#define VORI_TN_EN_ADDRESS &tn::en::address::parse
#else
#define VORI_TN_EN_ADDRESS nullptr
#endif
#if __has_include("vori/tn/en/Date.h")
#include "vori/tn/en/Date.h"
#define VORI_TN_EN_DATE &tn::en::date::parse
#else
#define VORI_TN_EN_DATE nullptr
#endif
#if __has_include("vori/tn/en/Time.h")
#include "vori/tn/en/Time.h"
// This is a plain parse like its neighbours, while the time entry under itn/en is
// parse_with_options and has a macro name of its own.
#define VORI_TN_EN_TIME &tn::en::time::parse
#else
#define VORI_TN_EN_TIME nullptr
#endif
#if __has_include("vori/tn/en/Fraction.h")
#include "vori/tn/en/Fraction.h"
#define VORI_TN_EN_FRACTION &tn::en::fraction::parse
#else
#define VORI_TN_EN_FRACTION nullptr
#endif
#if __has_include("vori/tn/en/Electronic.h")
#include "vori/tn/en/Electronic.h"
#define VORI_TN_EN_ELECTRONIC &tn::en::electronic::parse
#else
#define VORI_TN_EN_ELECTRONIC nullptr
#endif
#if __has_include("vori/tn/en/Range.h")
#include "vori/tn/en/Range.h"
#define VORI_TN_EN_RANGE &tn::en::range::parse
#else
#define VORI_TN_EN_RANGE nullptr
#endif
#if __has_include("vori/tn/en/Telephone.h")
#include "vori/tn/en/Telephone.h"
#define VORI_TN_EN_TELEPHONE &tn::en::telephone::parse
#else
#define VORI_TN_EN_TELEPHONE nullptr
#endif
#if __has_include("vori/tn/en/Ordinal.h")
#include "vori/tn/en/Ordinal.h"
#define VORI_TN_EN_ORDINAL &tn::en::ordinal::parse
#else
#define VORI_TN_EN_ORDINAL nullptr
#endif
#if __has_include("vori/tn/en/Decimal.h")
#include "vori/tn/en/Decimal.h"
#define VORI_TN_EN_DECIMAL &tn::en::decimal::parse
#else
#define VORI_TN_EN_DECIMAL nullptr
#endif
#if __has_include("vori/tn/en/Cardinal.h")
#include "vori/tn/en/Cardinal.h"
// This cardinal entry is a pointer that can be tested at run time; the one for itn/en further down
// is a number for the preprocessor.
#define VORI_TN_EN_CARDINAL &tn::en::cardinal::parse
#else
#define VORI_TN_EN_CARDINAL nullptr
#endif
#if __has_include("vori/tn/en/Serial.h")
#include "vori/tn/en/Serial.h"
#define VORI_TN_EN_SERIAL &tn::en::serial::parse
#else
#define VORI_TN_EN_SERIAL nullptr
#endif
#if __has_include("vori/tn/en/Word.h")
#include "vori/tn/en/Word.h"
#define VORI_TN_EN_WORD &tn::en::word::parse
#else
#define VORI_TN_EN_WORD nullptr
#endif

// Entry points with their own shapes.
#if __has_include("vori/itn/en/Time.h")
#include "vori/itn/en/Time.h"
// The longer macro name marks a function other than the usual parse, so it should not be put among
// the plain parse entries.
#define VORI_ITN_EN_TIME_WITH_OPTIONS &itn::en::time::parse_with_options
#else
#define VORI_ITN_EN_TIME_WITH_OPTIONS nullptr
#endif
#if __has_include("vori/itn/en/Cardinal.h")
#include "vori/itn/en/Cardinal.h"
// A flag instead of an address: code that names functions from Cardinal.h has to stand inside #if
// on this macro, because without the header those names are undeclared and an ordinary if would
// still not compile.
#define VORI_ITN_EN_CARDINAL_READINGS 1
#else
#define VORI_ITN_EN_CARDINAL_READINGS 0
#endif
