/* Entry into the compiler's exception funclets, which find their function's frame through EBP: the
 * frame pointer such a function has while it runs is its exception registration + 16. */
    .text

/* int seh_call_funclet(void *funclet, void *frame): calls a filter or __finally funclet with EBP = frame
 * and returns its EAX; EBX, ESI, EDI and EBP survive the call. */
    .globl _seh_call_funclet
_seh_call_funclet:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 20(%esp), %eax
    movl 24(%esp), %ebp
    calll *%eax
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    retl

/* void seh_enter_handler(void *handler, void *frame): continues at an __except block with EBP = frame;
 * the block takes its stack pointer back from the frame itself. Never returns. */
    .globl _seh_enter_handler
_seh_enter_handler:
    movl 4(%esp), %eax
    movl 8(%esp), %ebp
    jmpl *%eax
