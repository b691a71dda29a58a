/* bvlang.h - the message catalogue. */
#ifndef BRIVANE_BVLANG_H
#define BRIVANE_BVLANG_H

#define LANG_DOMAIN "brivane"
#define LANG_DIR "/usr/local/etc/brivane/lang"
#define DEFAULT_LANG "en_US"

#ifdef __cplusplus
extern "C" {
#endif

/* Selects the locale lang for every category and binds the catalogue of
 * LANG_DOMAIN under LANG_DIR (or BRIVANE_LANG_DIR when set). A locale that
 * cannot be selected is reported and leaves messages in their source wording. */
void init_lang(const char *lang);

#ifdef __cplusplus
}
#endif
#endif
