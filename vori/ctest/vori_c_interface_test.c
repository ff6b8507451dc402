/* Exercises libvori.so through vori.h alone, as a C caller would: ownership of returned strings,
 * argument checks, and custom rules changed while other threads normalise. Exits non-zero on the
 * first failed check. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vori.h"

static int failures = 0;

#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                                   \
        }                                                                                 \
    } while (0)

/* Checks a returned string against the expected text and releases it. */
static void expect_text(char* result, const char* expected, int line) {
    if (result == NULL) {
        fprintf(stderr, "line %d: expected \"%s\", got NULL\n", line, expected);
        ++failures;
        return;
    }
    if (strcmp(result, expected) != 0) {
        fprintf(stderr, "line %d: expected \"%s\", got \"%s\"\n", line, expected, result);
        ++failures;
    }
    vori_free_string(result);
}
#define EXPECT_TEXT(result, expected) expect_text((result), (expected), __LINE__)

static const char invalid_utf8[] = {'a', (char)0xC3, (char)0x28, 0};

static void test_version_and_ownership(void) {
    const char* first = vori_version();
    const char* second = vori_version();
    CHECK(strcmp(first, "0.3.4") == 0);
    CHECK(first == second);
    vori_free_string(NULL);

    /* Every text result is a fresh allocation the caller may write to and must free once. */
    const char* input = "nothing to rewrite here";
    char* a = vori_tn_fst(input, "en");
    char* b = vori_tn_fst(input, "en");
    CHECK(a != NULL && b != NULL);
    CHECK(a != input && a != b);
    if (a != NULL) {
        a[0] = 'N';
        vori_free_string(a);
    }
    vori_free_string(b);
}

static void test_arguments(void) {
    CHECK(vori_normalize(NULL) == NULL);
    CHECK(vori_normalize_sentence(NULL) == NULL);
    CHECK(vori_tn_normalize(NULL) == NULL);
    CHECK(vori_tn_normalize_sentence(NULL) == NULL);
    CHECK(vori_normalize_sentence_with_options(NULL, 0, 0, 0) == NULL);
    CHECK(vori_normalize_sentence_lang_with_options("one", NULL, 0, 0, 0, 0) == NULL);
    CHECK(vori_normalize(invalid_utf8) == NULL);
    CHECK(vori_normalize_sentence(invalid_utf8) == NULL);
    CHECK(vori_tn_fst(invalid_utf8, "en") == NULL);
    CHECK(vori_tn_fst("hello", NULL) == NULL);
    CHECK(vori_tn_fst(NULL, "en") == NULL);

    /* Only the eight exact two-letter codes select grammars. */
    CHECK(vori_tn_fst("hello", "EN") == NULL);
    CHECK(vori_tn_fst("hello", "pt") == NULL);
    CHECK(vori_tn_fst("hello", "eng") == NULL);
    CHECK(vori_tn_fst("hello", "") == NULL);
    char* italian = vori_tn_fst("ciao", "it");
    CHECK(italian != NULL);
    vori_free_string(italian);

    /* A blank sentence is an empty string, not a failure. */
    EXPECT_TEXT(vori_normalize_sentence("   \t "), "");
    EXPECT_TEXT(vori_normalize_sentence_with_options("  ", 0, 0, 0), "");
    EXPECT_TEXT(vori_tn_normalize_sentence(" "), "");
    EXPECT_TEXT(vori_tn_normalize("  plain words  "), "plain words");

    vori_clear_rules();
    vori_add_rule(NULL, "x");
    vori_add_rule("x", NULL);
    vori_add_rule(invalid_utf8, "x");
    vori_add_rule("x", invalid_utf8);
    CHECK(vori_rule_count() == 0);
    CHECK(vori_remove_rule(NULL) == 0);
    CHECK(vori_remove_rule(invalid_utf8) == 0);
}

/* Rewrites a user meets through the spoken-to-written functions. */
static void test_spoken_to_written(void) {
    vori_clear_rules();
    /* The pronoun "i" is not a spelled letter glued to the number after it. */
    EXPECT_TEXT(vori_normalize("i paid twenty five dollars"), "i paid twenty five dollars");
    EXPECT_TEXT(vori_normalize("model one a"), "model1a");
    /* French reads the whole text when no span of the walk rewrites anything. */
    EXPECT_TEXT(vori_normalize_sentence_lang_with_options("deux heures", "fr", 0, 1, 0, 0), "2 h");
    EXPECT_TEXT(vori_normalize_sentence_lang_with_options("dos horas", "es", 0, 1, 0, 0), "dos horas");
    EXPECT_TEXT(vori_normalize_sentence_lang_with_options("trente chats", "fr", 0, 0, 0, 0), "30 chats");
    EXPECT_TEXT(vori_normalize_sentence_lang_with_options("cinq chats", "fr", 0, 0, 0, 0), "cinq chats");
}

static void test_rules(void) {
    vori_clear_rules();
    vori_add_rule("Hello World", "Hi");
    vori_add_rule("hello world", "Hey");
    CHECK(vori_rule_count() == 1);
    EXPECT_TEXT(vori_normalize("  HELLO world "), "Hey");
    EXPECT_TEXT(vori_normalize_sentence("well hello world again"), "well Hey again");
    EXPECT_TEXT(vori_normalize_sentence_lang_with_options("hello world", "de", 0, 0, 0, 0), "Hey");
    /* The whole-text chains of Hindi, Japanese and Chinese do not consult the rules. */
    EXPECT_TEXT(vori_normalize_sentence_lang_with_options("hello world", "ja", 0, 0, 0, 0), "hello world");
    /* Nor do the written-to-spoken chains. */
    EXPECT_TEXT(vori_tn_normalize("hello world"), "hello world");
    CHECK(vori_remove_rule("not there") == 0);
    CHECK(vori_rule_count() == 1);
    CHECK(vori_remove_rule("HELLO WORLD") == 1);
    CHECK(vori_rule_count() == 0);
}

/* Readers normalise while a writer adds, replaces, removes and clears rules. A reader must always
 * see a whole rule list: the stable phrase is either rewritten or (right after a clear) left alone,
 * and the changing rule gives one of its two written forms or none. */
enum { kReaders = 4, kRounds = 300 };
static atomic_int writer_done;

static void* reader(void* unused) {
    (void)unused;
    int local_failures = 0;
    while (!atomic_load(&writer_done)) {
        char* stable = vori_normalize_sentence("say zulu yankee now");
        char* changing = vori_normalize_sentence_lang_with_options("wibble", "fr", 0, 0, 0, 0);
        if (stable == NULL || changing == NULL) {
            ++local_failures;
        } else {
            if (strcmp(stable, "say ZY now") != 0 && strcmp(stable, "say zulu yankee now") != 0)
                ++local_failures;
            if (strcmp(changing, "K1") != 0 && strcmp(changing, "K2") != 0 &&
                strcmp(changing, "wibble") != 0) {
                ++local_failures;
            }
        }
        vori_free_string(stable);
        vori_free_string(changing);
        unsigned count = vori_rule_count();
        if (count > 12) ++local_failures;
    }
    return (void*)(long)local_failures;
}

static void test_rules_under_concurrency(void) {
    vori_clear_rules();
    vori_add_rule("zulu yankee", "ZY");
    atomic_store(&writer_done, 0);
    pthread_t threads[kReaders];
    for (int i = 0; i < kReaders; ++i) pthread_create(&threads[i], NULL, reader, NULL);

    char key[32];
    for (int round = 0; round < kRounds; ++round) {
        vori_add_rule("wibble", (round % 2) ? "K1" : "K2");
        for (int k = 0; k < 8; ++k) {
            snprintf(key, sizeof key, "temp %d", k);
            vori_add_rule(key, "T");
        }
        for (int k = 0; k < 8; ++k) {
            snprintf(key, sizeof key, "TEMP %d", k);
            if (vori_remove_rule(key) != 1) ++failures;
        }
        if (round % 10 == 0) {
            vori_clear_rules();
            vori_add_rule("zulu yankee", "ZY");
        }
    }
    atomic_store(&writer_done, 1);
    for (int i = 0; i < kReaders; ++i) {
        void* result = NULL;
        pthread_join(threads[i], &result);
        CHECK((long)result == 0);
    }
    CHECK(vori_rule_count() == 2);
    vori_clear_rules();
    CHECK(vori_rule_count() == 0);
}

int main(void) {
    test_version_and_ownership();
    test_arguments();
    test_spoken_to_written();
    test_rules();
    test_rules_under_concurrency();
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("vori C interface: all checks passed\n");
    return 0;
}
