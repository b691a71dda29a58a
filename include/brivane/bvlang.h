/* bvlang.h - the message catalogue. */
#ifndef BRIVANE_BVLANG_H
#define BRIVANE_BVLANG_H

#define LANG_DOMAIN "brivane"
#define LANG_DIR "/usr/local/etc/brivane/lang"
#define DEFAULT_LANG "en_US"

#ifdef __cplusplus
extern "C" {
#endif
/* Everything declared here is the library's exported interface. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* Selects the locale lang for every category and binds the catalogue of
 * LANG_DOMAIN under LANG_DIR (or BRIVANE_LANG_DIR when set). A locale that
 * cannot be selected is reported and leaves messages in their source wording. */
void init_lang(const char *lang);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif
#ifdef __cplusplus
}
#endif
#endif
