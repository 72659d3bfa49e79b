; What the Script-Fu test files share, loaded before each of them by run_gimp_tests.sh with
; krl-work naming the folder of the fixtures and krl-results the file there that receives
; every check's "PASS name" or "FAIL name: detail".

(define (path name) (string-append krl-work "/" name))
(define results (open-output-file (path krl-results)))

(define (say . xs) (for-each (lambda (x) (display x results)) xs) (newline results))
(define (check name ok . detail)
  (if ok (say "PASS " name) (apply say "FAIL " name ": " detail)))
(define (mark name) (gimp-message (string-append "[case] " name)))

(define (contains? s sub)
  (let ((n (string-length s)) (m (string-length sub)))
    (let loop ((i 0))
      (cond ((> (+ i m) n) #f)
            ((string=? (substring s i (+ i m)) sub) #t)
            (else (loop (+ i 1)))))))

; Runs thunk; #t when it succeeded, #f when it raised an error, whose text is then in last-error.
(define last-error "")
(define (attempt thunk)
  (let ((old *error-hook*))
    (set! last-error "")
    (set! *error-hook* (lambda (msg . args) (set! last-error msg) (old msg args)))
    (let ((r (catch #f (thunk) #t)))
      (set! *error-hook* old)
      r)))

; An export (or any call) that must succeed; the error it raised is the detail.
(define (exported name thunk) (check name (attempt thunk) last-error))

(define (layers img) (vector->list (cadr (gimp-image-get-layers img))))
(define (layer-count img) (car (gimp-image-get-layers img)))
(define (image-count) (car (gimp-image-list)))
(define (width img) (car (gimp-image-width img)))
(define (height img) (car (gimp-image-height img)))
(define (name-of item) (car (gimp-item-get-name item)))
(define (layer-named img name) (car (gimp-image-get-layer-by-name img name)))

(define (export img file)
  (file-krl-save RUN-NONINTERACTIVE img (car (layers img)) (path file) (path file)))
; The pixels of one layer, as they are, in an image of their own (file-raw-save writes the
; image's visible composite).
(define (dump drawable file)
  (let* ((img (car (gimp-image-new (car (gimp-drawable-width drawable)) (car (gimp-drawable-height drawable)) RGB)))
         (copy (car (gimp-layer-new-from-drawable drawable img))))
    (gimp-image-insert-layer img copy 0 0)
    (file-raw-save RUN-NONINTERACTIVE img copy (path file) (path file))
    (gimp-image-delete img)))
(define (fill drawable x y w h colour)
  (let ((img (car (gimp-item-get-image drawable))))
    (gimp-image-select-rectangle img CHANNEL-OP-REPLACE x y w h)
    (gimp-context-set-foreground colour)
    (gimp-drawable-edit-fill drawable FILL-FOREGROUND)
    (gimp-selection-none img)))

; An export that must be refused: the error names what, and the target stays as it was (the
; runner compares it afterwards).
(define (refused name img target expected)
  (mark name)
  (let ((ok (attempt (lambda () (export img target)))))
    (check name (and (not ok) (contains? last-error expected))
           (if ok "the export succeeded" (string-append "the error was: " last-error)))))
