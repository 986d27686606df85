// The two Noto fonts, built into the program so that nothing is read from disk at run time.
// The C preprocessor fills in the file paths (ONDARA_FONT_JP_PATH, ONDARA_FONT_KR_PATH) from
// the build.
        .section .rodata.ondara_fonts, "a", @progbits

        .global ondara_font_noto_jp
        .global ondara_font_noto_jp_end
        .balign 16
ondara_font_noto_jp:
        .incbin ONDARA_FONT_JP_PATH
ondara_font_noto_jp_end:

        .global ondara_font_noto_kr
        .global ondara_font_noto_kr_end
        .balign 16
ondara_font_noto_kr:
        .incbin ONDARA_FONT_KR_PATH
ondara_font_noto_kr_end:

// Data only: the stack stays non-executable.
        .section .note.GNU-stack, "", @progbits
