; The plug-in in the real GIMP, one test group per GIMP process. Loaded by run_gimp_tests.sh
; with krl-work naming the folder of the fixtures; every check writes "PASS name" or
; "FAIL name: detail" to gimp-results.txt there, and the files it exports are checked by the
; runner afterwards. "[case] name" markers on standard error tell the runner which messages
; belong to which case.

(define (path name) (string-append krl-work "/" name))
(define results (open-output-file (path "gimp-results.txt")))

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

(gimp-context-push)
(gimp-context-set-paint-mode LAYER-MODE-NORMAL)
(gimp-context-set-opacity 100)
(define default-grid
  (let* ((img (car (gimp-image-new 8 8 RGB))) (s (gimp-image-grid-get-spacing img)))
    (gimp-image-delete img)
    s))

; ---- A multi-column grid: 7 frames of 24 x (6998 + 2) in 2 columns of 4 rows, 1 empty cell ----
(mark "open grid")
(let ((img (car (file-krl-load RUN-NONINTERACTIVE (path "grid.krl") "grid.krl"))))
  (check "grid: the image is the grid's size" (and (= (width img) 58) (= (height img) 28000))
         (width img) " x " (height img))
  (check "grid: one layer" (= (layer-count img) 1) (layer-count img))
  (let ((s (gimp-image-grid-get-spacing img)))
    (check "grid: the image grid is one cell and its gap across, one cell down"
           (and (= (car s) 34) (= (cadr s) 7000)) (car s) " x " (cadr s)))
  (dump (car (layers img)) "grid-open.raw")
  (export img "grid-unchanged.krl")
  (gimp-xcf-save RUN-NONINTERACTIVE img (car (layers img)) (path "grid.xcf") (path "grid.xcf"))
  (gimp-image-delete img))

(let ((img (car (gimp-file-load RUN-NONINTERACTIVE (path "grid.xcf") "grid.xcf"))))
  (export img "grid-xcf.krl")
  ; Over the gap between the columns and over the empty cell: neither reaches the file.
  (fill (car (layers img)) 24 100 10 50 '(255 0 255))
  (fill (car (layers img)) 40 21005 10 10 '(255 0 255))
  (export img "grid-gap.krl")
  ; Inside frame 3 (row 1, column 0).
  (fill (car (layers img)) 3 7005 5 4 '(255 0 0))
  (export img "grid-painted.krl")
  ; What the module refuses, each on a copy, over an existing file.
  (let ((copy (car (gimp-image-duplicate img))))
    (gimp-image-resize copy 59 28000 0 0)
    (gimp-layer-resize-to-image-size (car (layers copy)))
    (refused "grid: a resized image is refused" copy "target.krl" "refused the image")
    (gimp-image-delete copy))
  (let ((copy (car (gimp-image-duplicate img))))
    (gimp-layer-flatten (car (layers copy)))
    (refused "grid: an image without its alpha channel is refused" copy "target.krl" "refused the image")
    (gimp-image-delete copy))
  (let ((copy (car (gimp-image-duplicate img))))
    (gimp-image-convert-grayscale copy)
    (refused "grid: a grey image is refused" copy "target.krl" "refused the image")
    (gimp-image-delete copy))
  (gimp-image-delete img))

(mark "names")
(for-each
  (lambda (name)
    (let ((img (car (gimp-file-load RUN-NONINTERACTIVE (path name) name))))
      (check (string-append "gimp-file-load of " name " gives the grid")
             (and (= (layer-count img) 1) (= (width img) 58) (= (height img) 28000))
             (layer-count img) " layers, " (width img) " x " (height img))
      (gimp-image-delete img)))
  '("grid.krl" "grid-copy" "grid.dat"))

; ---- One column: 5 opaque frames of 16 x 12 at frame rate 0 ----
(let ((img (car (file-krl-load RUN-NONINTERACTIVE (path "column.krl") "column.krl"))))
  (let ((s (gimp-image-grid-get-spacing img)))
    (check "column: one cell down, GIMP's own spacing across"
           (and (= (car s) (car default-grid)) (= (cadr s) 12)) (car s) " x " (cadr s)))
  (let ((top (car (gimp-layer-new img 16 60 RGBA-IMAGE "paint" 100 LAYER-MODE-NORMAL))))
    (gimp-image-insert-layer img top 0 0)
    (gimp-drawable-fill top FILL-TRANSPARENT)
    (fill top 2 15 4 5 '(0 0 255))
    (export img "column-two-layers.krl")
    (gimp-item-set-visible top FALSE)
    (export img "column-hidden.krl"))
  (gimp-image-delete img))

; ---- Frames as layers ----
(mark "layers")
(let ((img (car (file-krl-load-layers RUN-NONINTERACTIVE (path "grid.krl") "grid.krl"))))
  (check "layers: one layer per frame" (= (layer-count img) 7) (layer-count img))
  (check "layers: the image is one frame's size" (and (= (width img) 24) (= (height img) 7000))
         (width img) " x " (height img))
  (let ((names (map name-of (layers img))))
    (check "layers: the first frame at the bottom, each named with its duration"
           (equal? names '("Frame 7 (83 ms)" "Frame 6 (83 ms)" "Frame 5 (83 ms)" "Frame 4 (83 ms)"
                           "Frame 3 (83 ms)" "Frame 2 (83 ms)" "Frame 1 (83 ms)"))
           names))
  (let loop ((k 1))
    (if (<= k 7)
        (begin
          (dump (layer-named img (string-append "Frame " (number->string k) " (83 ms)"))
                (string-append "layer-" (number->string (- k 1)) ".raw"))
          (loop (+ k 1)))))
  (export img "layers-unchanged.krl")
  (fill (layer-named img "Frame 4 (83 ms)") 1 2 6 3 '(0 255 0))
  (export img "layers-painted.krl")
  (let ((copy (car (gimp-image-duplicate img))))
    (gimp-image-remove-layer copy (layer-named copy "Frame 5 (83 ms)"))
    (refused "layers: a deleted layer is refused with its name" copy "target.krl" "Frame 5 (83 ms)")
    (gimp-image-delete copy))
  (let ((copy (car (gimp-image-duplicate img))))
    (let ((extra (car (gimp-layer-new copy 24 7000 RGBA-IMAGE "Notes" 100 LAYER-MODE-NORMAL))))
      (gimp-image-insert-layer copy extra 0 0))
    (refused "layers: an extra layer is refused with its name" copy "target.krl" "'Notes'")
    (gimp-image-delete copy))
  (let ((copy (car (gimp-image-duplicate img))))
    (gimp-layer-scale (layer-named copy "Frame 2 (83 ms)") 20 7000 FALSE)
    (refused "layers: a resized layer is refused with its name" copy "target.krl" "'Frame 2 (83 ms)'")
    (gimp-image-delete copy))
  (gimp-image-delete img))

(let ((img (car (file-krl-load-layers RUN-NONINTERACTIVE (path "column.krl") "column.krl"))))
  (check "layers: frame rate 0 gives GIMP's default 100 ms"
         (string=? (name-of (car (layers img))) "Frame 5 (100 ms)") (name-of (car (layers img))))
  (gimp-image-delete img))

; ---- Images the export has no sequence for ----
(mark "not opened from a Kinorelle file")
(let* ((img (car (gimp-image-new 20 20 RGB)))
       (layer (car (gimp-layer-new img 20 20 RGBA-IMAGE "x" 100 LAYER-MODE-NORMAL))))
  (gimp-image-insert-layer img layer 0 0)
  (let ((ok (attempt (lambda () (export img "plain.krl")))))
    (check "an image not opened from a Kinorelle file gets the clear error"
           (and (not ok) (contains? last-error "not opened from a Kinorelle file")) last-error))
  (gimp-image-attach-parasite img '("kinorelle-document" 1 "short"))
  (let ((ok (attempt (lambda () (export img "plain.krl")))))
    (check "damaged document information is refused"
           (and (not ok) (contains? last-error "damaged")) last-error))
  (gimp-image-delete img))

; ---- Files that cannot be opened: an error with the reason, and no image left behind ----
(mark "hostile")
(for-each
  (lambda (case)
    (let* ((file (car case)) (proc (cadr case)) (expected (caddr case)) (before (image-count))
           (ok (attempt (lambda () (proc RUN-NONINTERACTIVE (path file) file)))))
      (check (string-append "refused open: " file)
             (and (not ok) (contains? last-error expected) (= (image-count) before))
             (if ok "it opened" last-error) ", images " before " -> " (image-count))))
  (list (list "junk.krl" file-krl-load "cannot open")
        (list "cut.krl" file-krl-load "cannot open")
        (list "cut.krl" file-krl-load-layers "cannot open")
        (list "empty.krl" file-krl-load "cannot open")
        (list "missing.krl" file-krl-load "cannot open")))

(mark "about")
(plug-in-krl-about RUN-NONINTERACTIVE)
(mark "end")

(gimp-context-pop)
(say "DONE")
(close-output-port results)
