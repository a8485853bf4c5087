/* libmdnsd's headers include "config.h" from the library's own build. The
 * installed headers need nothing from it, so this empty file stands in for it
 * on the include path of mdnsd_shim.c only. */
