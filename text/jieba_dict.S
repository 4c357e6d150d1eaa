/* The base word-frequency dictionary of the Chinese tokenizer, assembled into
   the library so that no file is read at run time. The build re-assembles this
   file when third_party/jieba/dict.txt changes (see CMakeLists.txt). The text
   is followed by one NUL byte that is not part of it. */
    .section .rodata.zr_jieba_dict,"a",@progbits
    .balign 16
    .globl zr_jieba_dict_begin
    .hidden zr_jieba_dict_begin
    .type zr_jieba_dict_begin, @object
zr_jieba_dict_begin:
    .incbin "third_party/jieba/dict.txt"
    .globl zr_jieba_dict_end
    .hidden zr_jieba_dict_end
    .type zr_jieba_dict_end, @object
zr_jieba_dict_end:
    .byte 0

    .section .note.GNU-stack,"",@progbits
