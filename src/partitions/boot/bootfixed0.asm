; The fixed-LBA boot loader that Dravik installs into the boot-code area of block 0 (bytes 0 to
; 439). It does not look for an active partition: the first block of the partition to start is
; stored at byte 6 when the loader is installed. It moves itself out of the way to 0000:0600,
; reads that block with the BIOS's LBA extension to 0000:7C00 and jumps there with the boot
; drive in DL, as a BIOS does with block 0.
bits 16
org 0x0600

        jmp short start
        db 'LBA:'                       ; bytes 2 to 5: the marker the installer checks
bootLBA: dd 0                           ; bytes 6 to 9: the partition's first block

start:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, 0x7C00
        mov ds, ax
        mov es, ax
        sti
        cld
        mov si, 0x7C00
        mov di, 0x0600
        mov cx, 256
        rep movsw
        jmp 0:relocated

relocated:
        mov [drive], dl
        mov ah, 0x41                    ; are the LBA extensions there?
        mov bx, 0x55AA
        int 0x13
        jc noLBA
        cmp bx, 0xAA55
        jne noLBA
        test cl, 1
        jz noLBA

        mov eax, [bootLBA]
        mov [dapLBA], eax
        mov si, dap
        mov ah, 0x42
        mov dl, [drive]
        int 0x13
        jc readError
        cmp word [0x7DFE], 0xAA55
        jne noSignature

        mov dl, [drive]
        jmp 0:0x7C00

noLBA:
        mov si, msgNoLBA
        jmp fail
readError:
        mov si, msgRead
        jmp fail
noSignature:
        mov si, msgSignature
fail:
        lodsb
        test al, al
        jz halt
        mov ah, 0x0E
        mov bx, 0x0007
        int 0x10
        jmp fail
halt:
        cli
        hlt
        jmp halt

dap:    db 0x10, 0                      ; disk address packet: size, reserved
        dw 1                            ; one block
        dw 0x7C00, 0                    ; to 0000:7C00
dapLBA: dd 0, 0                         ; from this block

msgNoLBA:     db 'Boot loader: this BIOS has no LBA disk access', 13, 10, 0
msgRead:      db 'Boot loader: the boot partition cannot be read', 13, 10, 0
msgSignature: db 'Boot loader: the boot partition is not bootable', 13, 10, 0
drive:  db 0

        ; The code ends before the disk signature at 440 (the installer keeps 440 to 445); a
        ; longer program makes this count negative and the assembly fails.
        times 440 - ($ - $$) db 0
        times 446 - ($ - $$) db 0
