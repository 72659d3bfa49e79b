; Files that are not what an export or an open may take: targets that are not regular files,
; that have other hard links or are read-only; inputs that are not regular files, whose
; trailer the module refuses, or too short for the frames their trailer claims. Loaded by
; run_gimp_tests.sh after krl_lib.scm, with the plug-in's address space limited, so that a
; plug-in that borrowed a buffer for a claimed frame of gigabytes would fail. Each case writes
; "ERROR name: text" with the error it got, which the runner holds against krlhost's words,
; and the runner checks afterwards that every target is as it was.

(define (record name) (say "ERROR " name ": " last-error))

; ---- Targets: each refused before anything is written; GIMP has no way to force one ----
; The targets hold column.krl; the image is painted, so that a target replaced would differ.
(mark "special targets")
(let ((img (car (file-krl-load RUN-NONINTERACTIVE (path "column.krl") "column.krl"))))
  (fill (car (layers img)) 0 0 4 4 '(255 0 0))
  (for-each
    (lambda (case)
      (let* ((target (car case)) (expected (cadr case)) (name (string-append "export onto " target))
             (ok (attempt (lambda () (export img target)))))
        (record name)
        (check (string-append name " is refused: " expected ", and no way to force it is named")
               (and (not ok) (contains? last-error (string-append "not exported: not replaced: " expected))
                    (not (contains? last-error "force")))
               (if ok "the export succeeded" (string-append "the error was: " last-error)))))
    '(("fifo.krl" "it is a named pipe (FIFO), not a regular file")
      ("folder.krl" "it is a folder, not a regular file")
      ("linked.krl" "it has 1 other hard link")
      ("readonly.krl" "it is read-only")))
  (gimp-image-delete img))

; ---- Inputs: refused at once with the reason, and no image left behind ----
(mark "special inputs")
(define (load-grid file) (file-krl-load RUN-NONINTERACTIVE (path file) file))
(define (load-layers file) (file-krl-load-layers RUN-NONINTERACTIVE (path file) file))
(define (load-thumb file) (file-krl-load-thumb (path file) 128))
(for-each
  (lambda (case)
    (let* ((name (car case)) (file (cadr case)) (proc (caddr case)) (before (image-count))
           (ok (attempt (lambda () (proc file)))))
      (record name)
      (check (string-append name ": refused, no image left")
             (and (not ok) (contains? last-error "cannot open: ") (= (image-count) before))
             (if ok "it opened" last-error) ", images " before " -> " (image-count))))
  (list (list "load of a FIFO" "fifo-in.krl" load-grid)
        (list "load as layers of a FIFO" "fifo-in.krl" load-layers)
        (list "thumbnail of a FIFO" "fifo-in.krl" load-thumb)
        (list "load of a folder" "folder.krl" load-grid)
        (list "load of no frames" "empty.krl" load-grid)
        (list "thumbnail of no frames" "empty.krl" load-thumb)
        (list "load of frames of 30001 lines" "lines30001.krl" load-layers)
        (list "thumbnail of frames of 30001 lines" "lines30001.krl" load-thumb)
        (list "load of 1036 bytes claiming a frame of 2 GB" "claim.krl" load-grid)
        (list "load as layers of 1036 bytes claiming a frame of 2 GB" "claim.krl" load-layers)
        (list "thumbnail of 1036 bytes claiming a frame of 2 GB" "claim.krl" load-thumb)
        (list "load of 3328 bytes holding 3 of 5 frames" "cut.krl" load-grid)))

; What the limit leaves room for: a whole sequence still opens, and its thumbnail.
(let ((img (car (load-grid "column.krl"))))
  (check "under the memory limit a sequence still opens" (= (height img) 60) (height img))
  (gimp-image-delete img))
(let ((r (load-thumb "cut.krl")))
  (check "under the memory limit the thumbnail of a file holding its first frame is made" (= (cadr r) 16) (cadr r))
  (gimp-image-delete (car r)))

(say "DONE")
(close-output-port results)
