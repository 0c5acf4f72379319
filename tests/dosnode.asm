; DOSNODE.COM: another node of the board, a DOS program. It is started as the emulator's shell,
; carries out the commands of \DOSNODE.TXT (on the first drive from C: that holds it), one a line,
; and reports each on standard output as one line, "DOSNODE <command>: <result>", where the
; result is "ok", "ok <more>", or "error <DOS error code, 4 hex digits>". After the last command
; it reports "DOSNODE end" and ends the emulator. Numbers are decimal, the open mode hexadecimal.
;
;   open NAME MODE          open (21h/3Dh) NAME on the script's drive, AL = MODE: 42 read/write
;                           deny-none, 22 read/write deny-write, 40 read-only deny-none
;   close                   close the open file
;   lock OFFSET LENGTH      lock a region (21h/5C00h); fails at once when another holds it
;   unlock OFFSET LENGTH    unlock it (21h/5C01h)
;   read OFFSET LENGTH      seek and read up to 512 bytes: "ok <the bytes read, in hex>"
;   write OFFSET LENGTH BYTE  seek and write LENGTH (1 to 512) bytes of value BYTE
;   incr COUNT OFFSET LENGTH FIELD WIDTH
;                           COUNT times: lock the record of LENGTH bytes at OFFSET, waiting
;                           while another holds it, read it, add one to the WIDTH-byte (2 or 4)
;                           count at FIELD in it, write it back, unlock: "ok busy <the lock
;                           attempts that found the record held>"
;   waitfor NAME            wait until the file NAME exists (at most a minute: "error timeout")
        cpu 386
        org 100h

SCRIPT_MAX equ 4096
IO_MAX     equ 512
TIMEOUT    equ 1092                     ; a minute in timer ticks of 1/18.2 s

start:
        cld
        call load_script
        jc .none
        mov si, script
.line:  cmp si, [script_end]
        jae .end
        mov di, si                      ; end the line at CR, LF or the end of the script
.scan:  cmp di, [script_end]
        jae .cut
        mov al, [di]
        cmp al, 13
        je .cut
        cmp al, 10
        je .cut
        inc di
        jmp .scan
.cut:   mov byte [di], 0
        inc di
        mov [next_line], di
        call skip_spaces
        cmp byte [si], 0
        je .skip
        call run_command
.skip:  mov si, [next_line]
        jmp .line
.none:  mov bx, s_noscript
        call emit_str
        call flush_line
        jmp quit
.end:   mov bx, s_end
        call emit_str
        call flush_line
quit:   mov ax, 0FFFFh                  ; the emulator's helper: leave the emulator
        xor bx, bx
        int 0E6h
        mov ax, 4C00h
        int 21h

; Reads the script from the first drive that has it into `script`; CF set when none has.
load_script:
        mov byte [drive], 'C'
.try:   mov bx, s_scriptname
        call make_path
        mov ax, 3D40h
        mov dx, path
        int 21h
        jnc .read
        inc byte [drive]
        cmp byte [drive], 'Z'
        jbe .try
        stc
        ret
.read:  mov bx, ax
        mov ah, 3Fh
        mov cx, SCRIPT_MAX
        mov dx, script
        int 21h
        jnc .got
        xor ax, ax
.got:   add ax, script
        mov [script_end], ax
        mov ah, 3Eh
        int 21h
        clc
        ret

; path = drive, ":\", then the name at BX up to a space, tab or NUL; CF set for an empty name.
make_path:
        mov al, [drive]
        mov [path], al
        mov word [path+1], '\' << 8 | ':'
        mov di, path+3
.copy:  mov al, [bx]
        cmp al, ' '
        je .done
        cmp al, 9
        je .done
        test al, al
        jz .done
        mov [di], al
        inc di
        inc bx
        cmp di, path_end - 1
        jb .copy
.done:  mov byte [di], 0
        cmp di, path+4                  ; CF when no character was copied
        ret

; Runs the command at SI and reports it on one line.
run_command:
        push si
        mov bx, s_prefix
        call emit_str
        mov bx, si
        call emit_str
        mov bx, s_colon
        call emit_str
        pop si
        mov bp, commands
.entry: mov bx, [bp]
        test bx, bx
        jz .unknown
        mov di, si
.cmp:   mov al, [bx]
        test al, al
        jz .word_end
        cmp al, [di]
        jne .other
        inc bx
        inc di
        jmp .cmp
.word_end:
        mov al, [di]
        cmp al, ' '
        je .found
        cmp al, 9
        je .found
        test al, al
        jz .found
.other: add bp, 4
        jmp .entry
.found: mov si, di
        call [bp+2]
        jmp flush_line
.unknown:
        mov bx, s_unknown
        call emit_str
        jmp flush_line

commands:
        dw c_open, do_open, c_close, do_close, c_lock, do_lock, c_unlock, do_unlock
        dw c_read, do_read, c_write, do_write, c_incr, do_incr, c_waitfor, do_waitfor, 0

; --- the commands: SI at their arguments; each emits its result and returns

do_open:
        call parse_name
        jc bad_arguments
        call parse_hex
        jc bad_arguments
        mov ah, 3Dh
        mov dx, path
        int 21h
        jc dos_error
        mov [handle], ax
        jmp emit_ok

do_close:
        mov ah, 3Eh
        mov bx, [handle]
        int 21h
        jc dos_error
        jmp emit_ok

do_lock:
        mov byte [lock_function], 0
        jmp lock_command
do_unlock:
        mov byte [lock_function], 1
lock_command:
        call parse_dec
        jc bad_arguments
        mov [region_offset], eax
        call parse_dec
        jc bad_arguments
        mov [region_length], eax
        call lock_region
        jc dos_error
        jmp emit_ok

do_read:
        call parse_offset_length
        jc bad_arguments
        call seek
        jc dos_error
        mov ah, 3Fh
        mov bx, [handle]
        mov cx, [region_length]
        mov dx, iobuf
        int 21h
        jc dos_error
        push ax
        call emit_ok
        mov al, ' '
        call emit_char
        pop cx
        mov si, iobuf
        jcxz .done
.hex:   lodsb
        call emit_hex8
        loop .hex
.done:  ret

do_write:
        call parse_offset_length
        jc bad_arguments
        cmp dword [region_length], 0    ; a write of no bytes would cut the file there
        je bad_arguments
        call parse_dec
        jc bad_arguments
        mov di, iobuf
        mov cx, [region_length]
        rep stosb
        call seek
        jc dos_error
        call write_region
        jc dos_error
        jmp emit_ok

do_incr:
        call parse_dec
        jc bad_arguments
        mov [repeats], eax
        call parse_offset_length
        jc bad_arguments
        call parse_dec
        jc bad_arguments
        mov [field], ax
        call parse_dec
        jc bad_arguments
        mov [width], ax
        cmp ax, 2
        je .width_ok
        cmp ax, 4
        jne bad_arguments
.width_ok:
        add ax, [field]
        cmp ax, [region_length]
        ja bad_arguments
        mov dword [busy], 0
.record:
        cmp dword [repeats], 0
        je .done
.lock:  mov byte [lock_function], 0
        call lock_region
        jnc .locked
        cmp ax, 21h                     ; lock violation: another node holds the record
        jne dos_error
        inc dword [busy]
        call yield
        jmp .lock
.locked:
        call seek
        jc .failed
        mov ah, 3Fh
        mov bx, [handle]
        mov cx, [region_length]
        mov dx, iobuf
        int 21h
        jc .failed
        cmp ax, [region_length]
        jne .short
        mov bx, [field]
        add bx, iobuf
        cmp word [width], 4
        jne .word
        inc dword [bx]
        jmp .write
.word:  inc word [bx]
.write: call seek
        jc .failed
        call write_region
        jc .failed
        mov byte [lock_function], 1
        call lock_region
        jc dos_error
        dec dword [repeats]
        jmp .record
.done:  call emit_ok
        mov bx, s_busy
        call emit_str
        mov eax, [busy]
        jmp emit_dec
.short: mov ax, 0FFFFh                  ; a record shorter than asked: no DOS error of its own
.failed:
        push ax
        mov byte [lock_function], 1
        call lock_region
        pop ax
        jmp dos_error

do_waitfor:
        call parse_name
        jc bad_arguments
        mov ah, 0
        int 1Ah
        mov [wait_start], dx
.try:   mov ax, 3D40h
        mov dx, path
        int 21h
        jnc .found
        mov ah, 0
        int 1Ah
        mov ax, dx
        sub ax, [wait_start]
        cmp ax, TIMEOUT
        ja .timeout
        call yield
        jmp .try
.found: mov bx, ax
        mov ah, 3Eh
        int 21h
        jmp emit_ok
.timeout:
        mov bx, s_timeout
        jmp emit_str

; --- file helpers on `handle`, `region_offset` and `region_length`; CF and AX as DOS gives them

lock_region:
        mov ah, 5Ch
        mov al, [lock_function]
        mov bx, [handle]
        mov dx, [region_offset]
        mov cx, [region_offset+2]
        mov di, [region_length]
        mov si, [region_length+2]
        int 21h
        ret

seek:
        mov ax, 4200h
        mov bx, [handle]
        mov dx, [region_offset]
        mov cx, [region_offset+2]
        int 21h
        ret

; Writes region_length bytes of iobuf; a short write counts as a failure with AX = FFFFh.
write_region:
        mov ah, 40h
        mov bx, [handle]
        mov cx, [region_length]
        mov dx, iobuf
        int 21h
        jc .done
        cmp ax, [region_length]
        je .done
        mov ax, 0FFFFh
        stc
.done:  ret

yield:
        push ax
        mov ax, 1680h                   ; give up the rest of the time slice
        int 2Fh
        pop ax
        ret

; --- parsing at SI

skip_spaces:
        cmp byte [si], ' '
        je .next
        cmp byte [si], 9
        jne .done
.next:  inc si
        jmp skip_spaces
.done:  ret

parse_name:
        call skip_spaces
        mov bx, si
        call make_path
        mov si, bx
        ret

; A decimal number into EAX; CF set when there is none.
parse_dec:
        call skip_spaces
        xor eax, eax
        mov di, si
.digit: movzx edx, byte [si]
        sub dl, '0'
        cmp dl, 9
        ja .done
        imul eax, eax, 10
        add eax, edx
        inc si
        jmp .digit
.done:  cmp si, di
        je .none
        clc
        ret
.none:  stc
        ret

; A hexadecimal number into EAX; CF set when there is none.
parse_hex:
        call skip_spaces
        xor eax, eax
        mov di, si
.digit: movzx edx, byte [si]
        or dl, 20h                      ; lower case
        sub dl, '0'
        cmp dl, 9
        jbe .add
        sub dl, 'a' - '0' - 10
        cmp dl, 10
        jb .done
        cmp dl, 15
        ja .done
.add:   shl eax, 4
        add eax, edx
        inc si
        jmp .digit
.done:  cmp si, di
        je .none
        clc
        ret
.none:  stc
        ret

; An offset and a length of at most IO_MAX into region_offset and region_length.
parse_offset_length:
        call parse_dec
        jc .done
        mov [region_offset], eax
        call parse_dec
        jc .done
        mov [region_length], eax
        cmp eax, IO_MAX + 1
        cmc
.done:  ret

; --- the report line

emit_ok:
        mov bx, s_ok
        jmp emit_str

bad_arguments:
        mov bx, s_bad
        jmp emit_str

dos_error:
        push ax
        mov bx, s_error
        call emit_str
        pop ax
        push ax
        mov al, ah
        call emit_hex8
        pop ax
        jmp emit_hex8

emit_str:
        mov al, [bx]
        test al, al
        jz .done
        call emit_char
        inc bx
        jmp emit_str
.done:  ret

emit_char:
        mov di, [out_end]
        cmp di, outbuf_end
        jae .full
        mov [di], al
        inc word [out_end]
.full:  ret

emit_hex8:
        push ax
        shr al, 4
        call emit_digit
        pop ax
        and al, 0Fh
emit_digit:
        add al, '0'
        cmp al, '9'
        jbe emit_char
        add al, 'A' - '9' - 1
        jmp emit_char

emit_dec:
        mov ebx, 10
        xor cx, cx
.split: xor edx, edx
        div ebx
        push dx
        inc cx
        test eax, eax
        jnz .split
.out:   pop ax
        call emit_digit
        loop .out
        ret

flush_line:
        mov al, 13
        call emit_char
        mov al, 10
        call emit_char
        mov ah, 40h
        mov bx, 1
        mov dx, outbuf
        mov cx, [out_end]
        sub cx, dx
        int 21h
        mov word [out_end], outbuf
        ret

c_open     db 'open', 0
c_close    db 'close', 0
c_lock     db 'lock', 0
c_unlock   db 'unlock', 0
c_read     db 'read', 0
c_write    db 'write', 0
c_incr     db 'incr', 0
c_waitfor  db 'waitfor', 0
s_scriptname db 'DOSNODE.TXT', 0
s_prefix   db 'DOSNODE ', 0
s_colon    db ': ', 0
s_ok       db 'ok', 0
s_busy     db ' busy ', 0
s_error    db 'error ', 0
s_bad      db 'error arguments', 0
s_unknown  db 'error unknown command', 0
s_timeout  db 'error timeout', 0
s_noscript db 'DOSNODE no DOSNODE.TXT on any drive', 0
s_end      db 'DOSNODE end', 0
out_end    dw outbuf

        section .bss
drive          resb 1
lock_function  resb 1
handle         resw 1
field          resw 1
width          resw 1
wait_start     resw 1
next_line      resw 1
script_end     resw 1
region_offset  resd 1
region_length  resd 1
repeats        resd 1
busy           resd 1
path           resb 128
path_end:
outbuf         resb 2 * IO_MAX + 160
outbuf_end:
iobuf          resb IO_MAX
script         resb SCRIPT_MAX + 1
