; The plug-in in the real GIMP, one test group per GIMP process. Loaded by run_gimp_tests.sh
; after krl_lib.scm; the files it exports are checked by the runner afterwards. "[case] name"
; markers on standard error tell the runner which messages belong to which case.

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
    (gimp-layer-flatten (car (layers copy)))
    (refused "grid: an image without its alpha channel is refused" copy "target.krl" "refused the image")
    (gimp-image-delete copy))
  ; Changed since it was opened: exported as a new image would be, the flattened grid one frame.
  (let ((copy (car (gimp-image-duplicate img))))
    (gimp-image-resize copy 59 28000 0 0)
    (gimp-layer-resize-to-image-size (car (layers copy)))
    (mark "converted: a grid given another size")
    (exported "converted: a grid given another size is exported" (lambda () (export copy "grid-resized.krl")))
    (gimp-image-delete copy))
  (let ((copy (car (gimp-image-duplicate img))))
    (gimp-image-convert-grayscale copy)
    (dump (car (layers copy)) "grid-grey.raw")
    (mark "converted: a grid made grey")
    (exported "converted: a grid made grey is exported" (lambda () (export copy "grid-grey.krl")))
    (gimp-image-delete copy))
  (gimp-image-delete img))

; Frames opened as layers, then scaled, made grey or indexed: their layers are a new
; sequence's frames, at the rate their names give.
(for-each
  (lambda (case)
    (let ((img (car (file-krl-load-layers RUN-NONINTERACTIVE (path "anim12.krl") "anim12.krl"))))
      ((cadr case) img)
      (mark (string-append "converted: layers " (car case)))
      (exported (string-append "converted: layers " (car case) " are exported")
                (lambda () (export img (caddr case))))
      (if (equal? (caddr case) "layers-grey.krl") (dump (list-ref (layers img) 1) "layers-grey-2.raw"))
      (gimp-image-delete img)))
  (list (list "scaled" (lambda (img) (gimp-image-scale img 10 5)) "layers-scaled.krl")
        (list "made grey" (lambda (img) (gimp-image-convert-grayscale img)) "layers-grey.krl")
        (list "made indexed"
              (lambda (img) (gimp-image-convert-indexed img CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE 255 FALSE FALSE ""))
              "layers-indexed.krl")
        (list "made 16 bits" (lambda (img) (gimp-image-convert-precision img PRECISION-U16-GAMMA)) "layers-16.krl")))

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
    (check "layers: the first frame at the bottom, each named with its delay in GIMP's own form"
           (equal? names '("Frame 7 (83ms) (replace)" "Frame 6 (83ms) (replace)" "Frame 5 (83ms) (replace)"
                           "Frame 4 (83ms) (replace)" "Frame 3 (83ms) (replace)" "Frame 2 (83ms) (replace)"
                           "Frame 1 (83ms) (replace)"))
           names))
  (let loop ((k 1))
    (if (<= k 7)
        (begin
          (dump (layer-named img (string-append "Frame " (number->string k) " (83ms) (replace)"))
                (string-append "layer-" (number->string (- k 1)) ".raw"))
          (loop (+ k 1)))))
  (export img "layers-unchanged.krl")
  ; The names this plug-in gave before, and names without a delay, still stand for their frames:
  ; frames are matched by number, wherever the layer lies in the stack.
  (let ((copy (car (gimp-image-duplicate img))))
    (for-each (lambda (layer)
                (let* ((name (name-of layer)) (n (substring name 6 7)))
                  (gimp-item-set-name layer (if (string=? n "2")
                                                "Frame 2"
                                                (string-append "Frame " n " (83 ms)")))))
              (layers copy))
    (gimp-image-raise-item-to-top copy (layer-named copy "Frame 1 (83 ms)"))
    (export copy "layers-old-names.krl")
    (gimp-image-delete copy))
  (fill (layer-named img "Frame 4 (83ms) (replace)") 1 2 6 3 '(0 255 0))
  (export img "layers-painted.krl")
  (let ((copy (car (gimp-image-duplicate img))))
    (gimp-image-remove-layer copy (layer-named copy "Frame 5 (83ms) (replace)"))
    (refused "layers: a deleted layer is refused with its name" copy "target.krl" "Frame 5 (83ms) (replace)")
    (gimp-image-delete copy))
  (let ((copy (car (gimp-image-duplicate img))))
    (let ((extra (car (gimp-layer-new copy 24 7000 RGBA-IMAGE "Notes" 100 LAYER-MODE-NORMAL))))
      (gimp-image-insert-layer copy extra 0 0))
    (refused "layers: an extra layer is refused with its name" copy "target.krl" "'Notes'")
    (gimp-image-delete copy))
  (let ((copy (car (gimp-image-duplicate img))))
    (gimp-layer-scale (layer-named copy "Frame 2 (83ms) (replace)") 20 7000 FALSE)
    (refused "layers: a resized layer is refused with its name" copy "target.krl" "'Frame 2 (83ms) (replace)'")
    (gimp-image-delete copy))
  (gimp-image-delete img))

(let ((img (car (file-krl-load-layers RUN-NONINTERACTIVE (path "column.krl") "column.krl"))))
  (check "layers: frame rate 0 gives GIMP's default 100 ms"
         (string=? (name-of (car (layers img))) "Frame 5 (100ms) (replace)") (name-of (car (layers img))))
  ; A frame that lost its alpha channel goes out opaque: the frames are opaque, so the file is
  ; unchanged.
  (gimp-layer-flatten (layer-named img "Frame 3 (100ms) (replace)"))
  (check "layers: the flattened frame has no alpha channel"
         (= (car (gimp-drawable-has-alpha (layer-named img "Frame 3 (100ms) (replace)"))) 0) "it has")
  (export img "column-flattened-frame.krl")
  (gimp-image-delete img))

(let ((img (car (file-krl-load-layers RUN-NONINTERACTIVE (path "rate24.krl") "rate24.krl"))))
  (check "layers: 24 frames a second are 42 ms a frame, to the nearest"
         (string=? (name-of (car (layers img))) "Frame 2 (42ms) (replace)") (name-of (car (layers img))))
  (gimp-image-delete img))

; ---- Previews for the Open dialog ----
(mark "thumbnail")
(let* ((r (file-krl-load-thumb (path "grid.krl") 64)) (img (car r)))
  (check "thumbnail: the size shown under the preview is a frame's, leading lines included"
         (and (= (cadr r) 24) (= (caddr r) 7000)) (cadr r) " x " (caddr r))
  (check "thumbnail: the first frame scaled into the size asked for, its shape kept"
         (and (= (layer-count img) 1) (= (width img) 1) (= (height img) 64))
         (layer-count img) " layers, " (width img) " x " (height img))
  (gimp-image-delete img))
(let* ((r (file-krl-load-thumb (path "cut.krl") 128)) (img (car r)))
  (check "thumbnail: a frame smaller than the size is not enlarged; the size shown is the frame's"
         (and (= (width img) 16) (= (height img) 12) (= (cadr r) 16) (= (caddr r) 12))
         (width img) " x " (height img) ", full " (cadr r) " x " (caddr r))
  (dump (car (layers img)) "thumb-cut.raw")
  (gimp-image-delete img))
(let ((ok (attempt (lambda () (file-krl-load-thumb (path "junk.krl") 128)))))
  (check "thumbnail: a file that is no sequence is refused" (and (not ok) (contains? last-error "cannot open"))
         last-error))

; ---- Frames to GIMP's GIF exporter and back ----
(define (gif-uri name) (string-append "file://" (path name)))
(define (save-gif img name)
  (let ((copy (car (gimp-image-duplicate img))))
    (gimp-image-convert-indexed copy CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE 255 FALSE FALSE "")
    (file-gif-save2 RUN-NONINTERACTIVE copy (car (layers copy)) (gif-uri name) (gif-uri name) 0 1 100 0 1 0 0)
    (gimp-image-delete copy)))

(mark "gif")
(let ((img (car (file-krl-load-layers RUN-NONINTERACTIVE (path "anim12.krl") "anim12.krl"))))
  (save-gif img "anim12.gif")
  (gimp-image-delete img))

; A GIF GIMP made from opaque frames of few colours (so that the palette holds them exactly),
; 40 ms each, reopened through GIMP's GIF loader.
(let* ((img (car (gimp-image-new 20 10 RGB))) (colours '((255 0 0) (0 255 0) (0 0 255))))
  (let loop ((k 1) (cs colours))
    (if (pair? cs)
        (let ((layer (car (gimp-layer-new img 20 10 RGB-IMAGE
                                          (string-append "Frame " (number->string k) " (40ms) (replace)")
                                          100 LAYER-MODE-NORMAL))))
          (gimp-image-insert-layer img layer 0 0)
          (fill layer 0 0 20 10 (car cs))
          (fill layer k 1 (+ k 2) 3 '(255 255 255))
          (loop (+ k 1) (cdr cs)))))
  (save-gif img "made.gif")
  (gimp-image-delete img))
(let ((img (car (gimp-file-load RUN-NONINTERACTIVE (path "made.gif") "made.gif"))))
  (let ((names (map name-of (layers img))))
    (check "gif: GIMP's GIF loader gives three frames named with their 40 ms"
           (equal? names '("Frame 3 (40ms) (replace)" "Frame 2 (40ms) (replace)" "Background (40ms)")) names))
  (export img "from-gif.krl")
  ; GIMP's own reading of the GIF's frames, as RGB with alpha, for the runner to compare.
  (let ((copy (car (gimp-image-duplicate img))) (k 0))
    (gimp-image-convert-rgb copy)
    (for-each (lambda (layer)
                (gimp-layer-add-alpha layer)
                (dump layer (string-append "gif-frame-" (number->string (- 2 k)) ".raw"))
                (set! k (+ k 1)))
              (layers copy))
    (gimp-image-delete copy))
  (gimp-image-delete img))

; ---- Any image as a new sequence ----
(mark "new sequence")
; No alpha in the image; the layers bottom first: "Background (50ms)" red, "Frame 2 (50ms)
; (replace)" green with alpha, and on top a 6 x 4 blue layer at 17, 8 that reaches past the
; canvas. 50 ms is the delay most layers give.
(let* ((img (car (gimp-image-new 20 10 RGB)))
       (bottom (car (gimp-layer-new img 20 10 RGB-IMAGE "Background (50ms)" 100 LAYER-MODE-NORMAL)))
       (middle (car (gimp-layer-new img 20 10 RGBA-IMAGE "Frame 2 (50ms) (replace)" 100 LAYER-MODE-NORMAL)))
       (small (car (gimp-layer-new img 6 4 RGBA-IMAGE "small (200ms)" 100 LAYER-MODE-NORMAL))))
  (gimp-image-insert-layer img bottom 0 0)
  (gimp-image-insert-layer img middle 0 0)
  (gimp-image-insert-layer img small 0 0)
  (fill bottom 0 0 20 10 '(255 0 0))
  (fill middle 0 0 20 10 '(0 255 0))
  (gimp-drawable-fill small FILL-TRANSPARENT)
  (gimp-layer-set-offsets small 0 0)
  (fill small 0 0 6 4 '(0 0 255))
  (gimp-layer-set-offsets small 17 8)
  (gimp-item-set-visible middle FALSE)
  (check "new sequence: the image has no alpha channel at the bottom"
         (= (car (gimp-drawable-has-alpha bottom)) 0) "it has")
  (export img "new.krl")
  (gimp-image-delete img))

; One layer is one frame; without a delay in its name the rate is 25.
(let* ((img (car (gimp-image-new 20 20 RGB)))
       (layer (car (gimp-layer-new img 20 20 RGB-IMAGE "x" 100 LAYER-MODE-NORMAL))))
  (gimp-image-insert-layer img layer 0 0)
  (gimp-drawable-fill layer FILL-WHITE)
  (export img "plain.krl")
  (gimp-image-delete img))

; A grey image of 16 bits gives its frames in RGB with alpha, 8 bits.
(let* ((img (car (gimp-image-new-with-precision 4 3 GRAY PRECISION-U16-GAMMA)))
       (layer (car (gimp-layer-new img 4 3 GRAY-IMAGE "Frame 1 (100ms)" 100 LAYER-MODE-NORMAL))))
  (gimp-image-insert-layer img layer 0 0)
  (gimp-drawable-fill layer FILL-WHITE)
  (export img "grey16.krl")
  (gimp-image-delete img))

; Frames of 10000 lines: a grid column holds 3, so 4 frames make 2 columns of 2 rows.
(let ((img (car (gimp-image-new 2 10000 RGB))))
  (let loop ((k 0))
    (if (< k 4)
        (let ((layer (car (gimp-layer-new img 2 10000 RGB-IMAGE "tall (100ms)" 100 LAYER-MODE-NORMAL))))
          (gimp-image-insert-layer img layer 0 0)
          (gimp-drawable-fill layer FILL-WHITE)
          (loop (+ k 1)))))
  (export img "tall.krl")
  (gimp-image-delete img))
(let ((img (car (file-krl-load RUN-NONINTERACTIVE (path "tall.krl") "tall.krl"))))
  (check "new sequence: a grid of 2 columns opens as the module lays it out"
         (and (= (width img) 14) (= (height img) 20000)) (width img) " x " (height img))
  (gimp-image-delete img))

; ---- file-krl-save2: the rate as an argument, and delays that differ ----
; An image of 3 layers of 6 x 4 named with delays (or none, for "plain"), exported by
; file-krl-save2 at a rate (0: the names' rate).
(define (delayed-image delays)
  (let ((img (car (gimp-image-new 6 4 RGB))) (k 0))
    (for-each (lambda (d)
                (set! k (+ k 1))
                (let ((layer (car (gimp-layer-new img 6 4 RGBA-IMAGE
                                                  (string-append "Frame " (number->string k)
                                                                 (if d (string-append " (" d ")") ""))
                                                  100 LAYER-MODE-NORMAL))))
                  (gimp-image-insert-layer img layer 0 -1)
                  (gimp-drawable-fill layer FILL-WHITE)))
              delays)
    img))
(define (save2 img file rate)
  (file-krl-save2 RUN-NONINTERACTIVE img (car (layers img)) (path file) (path file) rate))
; name, the layers' delays, the rate argument, the file (the runner checks its rate)
(for-each
  (lambda (case)
    (let ((img (delayed-image (cadr case))))
      (mark (car case))
      (exported (string-append (car case) ": exported") (lambda () (save2 img (cadddr case) (caddr case))))
      (gimp-image-delete img)))
  '(("save2: the rate given" (#f #f #f) 7 "save2-7.krl")
    ("save2: the rate given over the names'" ("40ms" "40ms" "40ms") 30 "save2-30.krl")
    ("save2: rate 0 takes the names' rate" ("40ms" "40ms" "40ms") 0 "save2-names.krl")
    ("save2: rate 0 and no delays: 25" (#f #f #f) 0 "save2-plain.krl")
    ("delays: equal delays" ("100ms" "100ms" "100ms") 0 "delays-equal.krl")
    ("delays: two delays, the common one taken" ("40ms" "100ms" "40ms") 0 "delays-merged.krl")
    ("delays: three delays, the rate given" ("40ms" "100ms" "250ms") 12 "delays-given.krl")))
; file-krl-save, which scripts call, still takes the names' rate.
(let ((img (delayed-image '("40ms" "40ms" "40ms"))))
  (exported "save: file-krl-save still exports" (lambda () (export img "save-names.krl")))
  (gimp-image-delete img))
(mark "save2: a rate out of range")
(for-each
  (lambda (rate)
    (let* ((img (delayed-image '(#f)))
           (ok (attempt (lambda () (save2 img "save2-bad.krl" rate)))))
      (check (string-append "save2: the rate " (number->string rate) " is refused")
             (and (not ok) (contains? last-error "frame rate must be")) (if ok "it was exported" last-error))
      (gimp-image-delete img)))
  '(-1 1001))

; ---- Images whose document information is damaged ----
(mark "damaged")
(let* ((img (car (gimp-image-new 20 20 RGB)))
       (layer (car (gimp-layer-new img 20 20 RGBA-IMAGE "x" 100 LAYER-MODE-NORMAL))))
  (gimp-image-insert-layer img layer 0 0)
  (gimp-image-attach-parasite img '("kinorelle-document" 1 "short"))
  (let ((ok (attempt (lambda () (export img "damaged.krl")))))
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
