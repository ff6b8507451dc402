#pragma once

// The taggers the chains call, each wired in when its class header exists, so that a language
// folder can land one class at a time. An absent class is a null entry, which the chains treat as
// a tagger that declines. Include only from the chain sources.

#include "vori/engine/Tagger.h"

// itn/en
#if __has_include("vori/itn/en/Whitelist.h")
#include "vori/itn/en/Whitelist.h"
#define VORI_ITN_EN_WHITELIST &itn::en::whitelist::parse
#else
#define VORI_ITN_EN_WHITELIST nullptr
#endif
#if __has_include("vori/itn/en/Punctuation.h")
#include "vori/itn/en/Punctuation.h"
#define VORI_ITN_EN_PUNCTUATION &itn::en::punctuation::parse
#else
#define VORI_ITN_EN_PUNCTUATION nullptr
#endif
#if __has_include("vori/itn/en/Money.h")
#include "vori/itn/en/Money.h"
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

// itn/de
#if __has_include("vori/itn/de/Whitelist.h")
#include "vori/itn/de/Whitelist.h"
#define VORI_ITN_DE_WHITELIST &itn::de::whitelist::parse
#else
#define VORI_ITN_DE_WHITELIST nullptr
#endif
#if __has_include("vori/itn/de/Punctuation.h")
#include "vori/itn/de/Punctuation.h"
#define VORI_ITN_DE_PUNCTUATION &itn::de::punctuation::parse
#else
#define VORI_ITN_DE_PUNCTUATION nullptr
#endif
#if __has_include("vori/itn/de/Time.h")
#include "vori/itn/de/Time.h"
#define VORI_ITN_DE_TIME &itn::de::time::parse
#else
#define VORI_ITN_DE_TIME nullptr
#endif
#if __has_include("vori/itn/de/Date.h")
#include "vori/itn/de/Date.h"
#define VORI_ITN_DE_DATE &itn::de::date::parse
#else
#define VORI_ITN_DE_DATE nullptr
#endif
#if __has_include("vori/itn/de/Money.h")
#include "vori/itn/de/Money.h"
#define VORI_ITN_DE_MONEY &itn::de::money::parse
#else
#define VORI_ITN_DE_MONEY nullptr
#endif
#if __has_include("vori/itn/de/Measure.h")
#include "vori/itn/de/Measure.h"
#define VORI_ITN_DE_MEASURE &itn::de::measure::parse
#else
#define VORI_ITN_DE_MEASURE nullptr
#endif
#if __has_include("vori/itn/de/Electronic.h")
#include "vori/itn/de/Electronic.h"
#define VORI_ITN_DE_ELECTRONIC &itn::de::electronic::parse
#else
#define VORI_ITN_DE_ELECTRONIC nullptr
#endif
#if __has_include("vori/itn/de/Ordinal.h")
#include "vori/itn/de/Ordinal.h"
#define VORI_ITN_DE_ORDINAL &itn::de::ordinal::parse
#else
#define VORI_ITN_DE_ORDINAL nullptr
#endif
#if __has_include("vori/itn/de/Fraction.h")
#include "vori/itn/de/Fraction.h"
#define VORI_ITN_DE_FRACTION &itn::de::fraction::parse
#else
#define VORI_ITN_DE_FRACTION nullptr
#endif
#if __has_include("vori/itn/de/Decimal.h")
#include "vori/itn/de/Decimal.h"
#define VORI_ITN_DE_DECIMAL &itn::de::decimal::parse
#else
#define VORI_ITN_DE_DECIMAL nullptr
#endif
#if __has_include("vori/itn/de/Cardinal.h")
#include "vori/itn/de/Cardinal.h"
#define VORI_ITN_DE_CARDINAL &itn::de::cardinal::parse
#else
#define VORI_ITN_DE_CARDINAL nullptr
#endif
#if __has_include("vori/itn/de/Telephone.h")
#include "vori/itn/de/Telephone.h"
#define VORI_ITN_DE_TELEPHONE &itn::de::telephone::parse
#else
#define VORI_ITN_DE_TELEPHONE nullptr
#endif

// itn/es
#if __has_include("vori/itn/es/Whitelist.h")
#include "vori/itn/es/Whitelist.h"
#define VORI_ITN_ES_WHITELIST &itn::es::whitelist::parse
#else
#define VORI_ITN_ES_WHITELIST nullptr
#endif
#if __has_include("vori/itn/es/Punctuation.h")
#include "vori/itn/es/Punctuation.h"
#define VORI_ITN_ES_PUNCTUATION &itn::es::punctuation::parse
#else
#define VORI_ITN_ES_PUNCTUATION nullptr
#endif
#if __has_include("vori/itn/es/Time.h")
#include "vori/itn/es/Time.h"
#define VORI_ITN_ES_TIME &itn::es::time::parse
#else
#define VORI_ITN_ES_TIME nullptr
#endif
#if __has_include("vori/itn/es/Date.h")
#include "vori/itn/es/Date.h"
#define VORI_ITN_ES_DATE &itn::es::date::parse
#else
#define VORI_ITN_ES_DATE nullptr
#endif
#if __has_include("vori/itn/es/Money.h")
#include "vori/itn/es/Money.h"
#define VORI_ITN_ES_MONEY &itn::es::money::parse
#else
#define VORI_ITN_ES_MONEY nullptr
#endif
#if __has_include("vori/itn/es/Measure.h")
#include "vori/itn/es/Measure.h"
#define VORI_ITN_ES_MEASURE &itn::es::measure::parse
#else
#define VORI_ITN_ES_MEASURE nullptr
#endif
#if __has_include("vori/itn/es/Electronic.h")
#include "vori/itn/es/Electronic.h"
#define VORI_ITN_ES_ELECTRONIC &itn::es::electronic::parse
#else
#define VORI_ITN_ES_ELECTRONIC nullptr
#endif
#if __has_include("vori/itn/es/Ordinal.h")
#include "vori/itn/es/Ordinal.h"
#define VORI_ITN_ES_ORDINAL &itn::es::ordinal::parse
#else
#define VORI_ITN_ES_ORDINAL nullptr
#endif
#if __has_include("vori/itn/es/Fraction.h")
#include "vori/itn/es/Fraction.h"
#define VORI_ITN_ES_FRACTION &itn::es::fraction::parse
#else
#define VORI_ITN_ES_FRACTION nullptr
#endif
#if __has_include("vori/itn/es/Decimal.h")
#include "vori/itn/es/Decimal.h"
#define VORI_ITN_ES_DECIMAL &itn::es::decimal::parse
#else
#define VORI_ITN_ES_DECIMAL nullptr
#endif
#if __has_include("vori/itn/es/Cardinal.h")
#include "vori/itn/es/Cardinal.h"
#define VORI_ITN_ES_CARDINAL &itn::es::cardinal::parse
#else
#define VORI_ITN_ES_CARDINAL nullptr
#endif
#if __has_include("vori/itn/es/Telephone.h")
#include "vori/itn/es/Telephone.h"
#define VORI_ITN_ES_TELEPHONE &itn::es::telephone::parse
#else
#define VORI_ITN_ES_TELEPHONE nullptr
#endif

// itn/fr
#if __has_include("vori/itn/fr/Whitelist.h")
#include "vori/itn/fr/Whitelist.h"
#define VORI_ITN_FR_WHITELIST &itn::fr::whitelist::parse
#else
#define VORI_ITN_FR_WHITELIST nullptr
#endif
#if __has_include("vori/itn/fr/Punctuation.h")
#include "vori/itn/fr/Punctuation.h"
#define VORI_ITN_FR_PUNCTUATION &itn::fr::punctuation::parse
#else
#define VORI_ITN_FR_PUNCTUATION nullptr
#endif
#if __has_include("vori/itn/fr/Word.h")
#include "vori/itn/fr/Word.h"
#define VORI_ITN_FR_WORD &itn::fr::word::parse
#else
#define VORI_ITN_FR_WORD nullptr
#endif
#if __has_include("vori/itn/fr/Time.h")
#include "vori/itn/fr/Time.h"
#define VORI_ITN_FR_TIME &itn::fr::time::parse
#else
#define VORI_ITN_FR_TIME nullptr
#endif
#if __has_include("vori/itn/fr/Date.h")
#include "vori/itn/fr/Date.h"
#define VORI_ITN_FR_DATE &itn::fr::date::parse
#else
#define VORI_ITN_FR_DATE nullptr
#endif
#if __has_include("vori/itn/fr/Money.h")
#include "vori/itn/fr/Money.h"
#define VORI_ITN_FR_MONEY &itn::fr::money::parse
#else
#define VORI_ITN_FR_MONEY nullptr
#endif
#if __has_include("vori/itn/fr/Measure.h")
#include "vori/itn/fr/Measure.h"
#define VORI_ITN_FR_MEASURE &itn::fr::measure::parse
#else
#define VORI_ITN_FR_MEASURE nullptr
#endif
#if __has_include("vori/itn/fr/Electronic.h")
#include "vori/itn/fr/Electronic.h"
#define VORI_ITN_FR_ELECTRONIC &itn::fr::electronic::parse
#else
#define VORI_ITN_FR_ELECTRONIC nullptr
#endif
#if __has_include("vori/itn/fr/Fraction.h")
#include "vori/itn/fr/Fraction.h"
#define VORI_ITN_FR_FRACTION &itn::fr::fraction::parse
#else
#define VORI_ITN_FR_FRACTION nullptr
#endif
#if __has_include("vori/itn/fr/Ordinal.h")
#include "vori/itn/fr/Ordinal.h"
#define VORI_ITN_FR_ORDINAL &itn::fr::ordinal::parse
#else
#define VORI_ITN_FR_ORDINAL nullptr
#endif
#if __has_include("vori/itn/fr/Decimal.h")
#include "vori/itn/fr/Decimal.h"
#define VORI_ITN_FR_DECIMAL &itn::fr::decimal::parse
#else
#define VORI_ITN_FR_DECIMAL nullptr
#endif
#if __has_include("vori/itn/fr/Cardinal.h")
#include "vori/itn/fr/Cardinal.h"
#define VORI_ITN_FR_CARDINAL &itn::fr::cardinal::parse
#else
#define VORI_ITN_FR_CARDINAL nullptr
#endif
#if __has_include("vori/itn/fr/Telephone.h")
#include "vori/itn/fr/Telephone.h"
#define VORI_ITN_FR_TELEPHONE &itn::fr::telephone::parse
#else
#define VORI_ITN_FR_TELEPHONE nullptr
#endif

// itn/hi
#if __has_include("vori/itn/hi/Whitelist.h")
#include "vori/itn/hi/Whitelist.h"
#define VORI_ITN_HI_WHITELIST &itn::hi::whitelist::process
#else
#define VORI_ITN_HI_WHITELIST nullptr
#endif
#if __has_include("vori/itn/hi/Money.h")
#include "vori/itn/hi/Money.h"
#define VORI_ITN_HI_MONEY &itn::hi::money::process
#else
#define VORI_ITN_HI_MONEY nullptr
#endif
#if __has_include("vori/itn/hi/Date.h")
#include "vori/itn/hi/Date.h"
#define VORI_ITN_HI_DATE &itn::hi::date::process
#else
#define VORI_ITN_HI_DATE nullptr
#endif
#if __has_include("vori/itn/hi/Time.h")
#include "vori/itn/hi/Time.h"
#define VORI_ITN_HI_TIME &itn::hi::time::process
#else
#define VORI_ITN_HI_TIME nullptr
#endif
#if __has_include("vori/itn/hi/Measure.h")
#include "vori/itn/hi/Measure.h"
#define VORI_ITN_HI_MEASURE &itn::hi::measure::process
#else
#define VORI_ITN_HI_MEASURE nullptr
#endif
#if __has_include("vori/itn/hi/Fraction.h")
#include "vori/itn/hi/Fraction.h"
#define VORI_ITN_HI_FRACTION &itn::hi::fraction::process
#else
#define VORI_ITN_HI_FRACTION nullptr
#endif
#if __has_include("vori/itn/hi/Ordinal.h")
#include "vori/itn/hi/Ordinal.h"
#define VORI_ITN_HI_ORDINAL &itn::hi::ordinal::process
#else
#define VORI_ITN_HI_ORDINAL nullptr
#endif
#if __has_include("vori/itn/hi/Decimal.h")
#include "vori/itn/hi/Decimal.h"
#define VORI_ITN_HI_DECIMAL &itn::hi::decimal::process
#else
#define VORI_ITN_HI_DECIMAL nullptr
#endif
#if __has_include("vori/itn/hi/Cardinal.h")
#include "vori/itn/hi/Cardinal.h"
#define VORI_ITN_HI_CARDINAL &itn::hi::cardinal::process
#else
#define VORI_ITN_HI_CARDINAL nullptr
#endif
#if __has_include("vori/itn/hi/Telephone.h")
#include "vori/itn/hi/Telephone.h"
#define VORI_ITN_HI_TELEPHONE &itn::hi::telephone::process
#else
#define VORI_ITN_HI_TELEPHONE nullptr
#endif
#if __has_include("vori/itn/hi/Address.h")
#include "vori/itn/hi/Address.h"
#define VORI_ITN_HI_ADDRESS &itn::hi::address::process
#else
#define VORI_ITN_HI_ADDRESS nullptr
#endif

// itn/ja
#if __has_include("vori/itn/ja/Fraction.h")
#include "vori/itn/ja/Fraction.h"
#define VORI_ITN_JA_FRACTION &itn::ja::fraction::process
#else
#define VORI_ITN_JA_FRACTION nullptr
#endif
#if __has_include("vori/itn/ja/Decimal.h")
#include "vori/itn/ja/Decimal.h"
#define VORI_ITN_JA_DECIMAL &itn::ja::decimal::process
#else
#define VORI_ITN_JA_DECIMAL nullptr
#endif
#if __has_include("vori/itn/ja/Date.h")
#include "vori/itn/ja/Date.h"
#define VORI_ITN_JA_DATE &itn::ja::date::process
#else
#define VORI_ITN_JA_DATE nullptr
#endif
#if __has_include("vori/itn/ja/Time.h")
#include "vori/itn/ja/Time.h"
#define VORI_ITN_JA_TIME &itn::ja::time::process
#else
#define VORI_ITN_JA_TIME nullptr
#endif
#if __has_include("vori/itn/ja/Ordinal.h")
#include "vori/itn/ja/Ordinal.h"
#define VORI_ITN_JA_ORDINAL &itn::ja::ordinal::process
#else
#define VORI_ITN_JA_ORDINAL nullptr
#endif

// itn/zh
#if __has_include("vori/itn/zh/Whitelist.h")
#include "vori/itn/zh/Whitelist.h"
#define VORI_ITN_ZH_WHITELIST &itn::zh::whitelist::process
#else
#define VORI_ITN_ZH_WHITELIST nullptr
#endif
#if __has_include("vori/itn/zh/Money.h")
#include "vori/itn/zh/Money.h"
#define VORI_ITN_ZH_MONEY &itn::zh::money::process
#else
#define VORI_ITN_ZH_MONEY nullptr
#endif
#if __has_include("vori/itn/zh/Fraction.h")
#include "vori/itn/zh/Fraction.h"
#define VORI_ITN_ZH_FRACTION &itn::zh::fraction::process
#else
#define VORI_ITN_ZH_FRACTION nullptr
#endif
#if __has_include("vori/itn/zh/Time.h")
#include "vori/itn/zh/Time.h"
#define VORI_ITN_ZH_TIME &itn::zh::time::process
#else
#define VORI_ITN_ZH_TIME nullptr
#endif
#if __has_include("vori/itn/zh/Decimal.h")
#include "vori/itn/zh/Decimal.h"
#define VORI_ITN_ZH_DECIMAL &itn::zh::decimal::process
#else
#define VORI_ITN_ZH_DECIMAL nullptr
#endif
#if __has_include("vori/itn/zh/Date.h")
#include "vori/itn/zh/Date.h"
#define VORI_ITN_ZH_DATE &itn::zh::date::process
#else
#define VORI_ITN_ZH_DATE nullptr
#endif
#if __has_include("vori/itn/zh/Ordinal.h")
#include "vori/itn/zh/Ordinal.h"
#define VORI_ITN_ZH_ORDINAL &itn::zh::ordinal::process
#else
#define VORI_ITN_ZH_ORDINAL nullptr
#endif

// tn/en
#if __has_include("vori/tn/en/Whitelist.h")
#include "vori/tn/en/Whitelist.h"
#define VORI_TN_EN_WHITELIST &tn::en::whitelist::parse
#else
#define VORI_TN_EN_WHITELIST nullptr
#endif
#if __has_include("vori/tn/en/Math.h")
#include "vori/tn/en/Math.h"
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
#define VORI_ITN_EN_TIME_WITH_OPTIONS &itn::en::time::parse_with_options
#else
#define VORI_ITN_EN_TIME_WITH_OPTIONS nullptr
#endif
#if __has_include("vori/itn/en/Cardinal.h")
#include "vori/itn/en/Cardinal.h"
#define VORI_ITN_EN_CARDINAL_READINGS 1
#else
#define VORI_ITN_EN_CARDINAL_READINGS 0
#endif
#if __has_include("vori/itn/ja/Cardinal.h")
#include "vori/itn/ja/Cardinal.h"
#define VORI_ITN_JA_CARDINAL &itn::ja::cardinal::replace_kanji_numbers
#else
#define VORI_ITN_JA_CARDINAL nullptr
#endif
#if __has_include("vori/itn/zh/Cardinal.h")
#include "vori/itn/zh/Cardinal.h"
#define VORI_ITN_ZH_CARDINAL &itn::zh::cardinal::replace_zh_numbers
#else
#define VORI_ITN_ZH_CARDINAL nullptr
#endif
