# kovra_load(path): a KOVRA module file that R does not build itself
# (KOVRA.dll on a Windows machine without a compiler, the system's
# libkovra.so.1, a build tree's module under test), loaded by path and called
# through .C with the package's argument checks and messages (checks.R).
# The file is checked before dyn.load maps it.

# foreign file may be built for: the same facts as the Python binding's
# (python/kovra/_libraries.py, _ELF_MACHINES and the rest);
# python/tests/test_library_files.py runs both checks over one set of
# damaged and foreign files and compares their messages word for word.
.kovra_library_facts <- list(
  elf_magic = as.raw(c(0x7f, 0x45, 0x4c, 0x46)), elf_header = 64, elf_phentsize = 56,
  elf_x86_64 = 62, elf_shared = 3,
  elf_machines = c("2" = "SPARC", "3" = "x86 (i386)", "8" = "MIPS", "20" = "PowerPC",
                   "21" = "PowerPC64", "22" = "S/390", "40" = "ARM", "43" = "SPARC V9",
                   "50" = "IA-64", "62" = "x86-64", "183" = "AArch64", "243" = "RISC-V",
                   "258" = "LoongArch"),
  elf_types = c("0" = "no file type", "1" = "a relocatable object", "2" = "an executable",
                "4" = "a core dump"),
  pe_amd64 = 0x8664, pe_dll = 0x2000,
  pe_machines = c("332" = "x86 (i386)", "452" = "ARM", "34404" = "x86-64", "43620" = "AArch64"))

# The format this system loads; NA where the check does not know it (macOS).
.kovra_host_format <- function() {
  if (.Platform$OS.type == "windows") "PE"
  else if (Sys.info()[["sysname"]] == "Darwin") NA_character_
  else "ELF"
}

# Stops, naming the file and what is wrong with it, when the file at path is
# not a sound library for this process: shorter than its own headers say
# (dyn.load maps the segments the headers name, and the first call that
# touches a part the file lacks dies of SIGBUS and takes R with it),
# damaged, for another machine, 32-bit or big-endian, or in the other
# system's format. host: "ELF" or "PE", the format this process loads. The
# condition carries the problem and whether the file is foreign (sound but
# for another machine or format: the loader's search passes over those).
.kovra_check_library_file <- function(path, host = .kovra_host_format()) {
  if (is.na(host)) return(invisible(path))
  facts <- .kovra_library_facts
  size <- file.size(path)
  con <- file(path, "rb")
  on.exit(close(con))
  at <- function(offset, length) {
    if (offset + length > size) return(NULL)
    seek(con, offset)
    readBin(con, "raw", length)
  }
  refuse <- function(problem, foreign = FALSE)
    stop(structure(class = c("kovra_library_file_error", "error", "condition"),
                   list(message = paste0("kovra_load: '", path, "' ", problem), call = NULL,
                        path = path, problem = problem, foreign = foreign)))
  truncated <- function(what, needed)
    refuse(paste0("is damaged or truncated: its ", what, " reaches byte ", .kovra_int(needed),
                  " but the file has ", .kovra_int(size), " bytes"))
  # an unsigned little-endian integer of the bytes raw[from + 0..width-1]
  uint <- function(raw, from, width)
    sum(as.double(as.integer(raw[from + seq_len(width)])) * 256^(0:(width - 1)))
  name_of <- function(table, code, shown)
    if (is.na(table[as.character(code)])) paste("machine", shown) else table[[as.character(code)]]
  head <- at(0, min(facts$elf_header, size))
  magic <- head[seq_len(min(4, length(head)))]
  is_elf <- length(magic) == 4 && identical(magic, facts$elf_magic)
  is_pe <- length(head) >= 2 && identical(head[1:2], charToRaw("MZ"))
  if (is_elf && host == "ELF") {
    if (length(head) >= 5 && head[5] == as.raw(1))
      refuse("is a 32-bit ELF file (ELFCLASS32): this process loads 64-bit libraries only", TRUE)
    if (length(head) >= 5 && head[5] != as.raw(2))
      refuse(paste0("is damaged: its ELF class byte is ", as.integer(head[5]), ", not 1 or 2"))
    if (length(head) >= 6 && head[6] == as.raw(2))
      refuse("is a big-endian ELF file (ELFDATA2MSB): x86-64 is little-endian", TRUE)
    if (length(head) >= 6 && head[6] != as.raw(1))
      refuse(paste0("is damaged: its ELF data byte is ", as.integer(head[6]), ", not 1 or 2"))
    if (length(head) < facts$elf_header) truncated("ELF header", facts$elf_header)
    kind <- uint(head, 16, 2); machine <- uint(head, 18, 2)
    if (machine != facts$elf_x86_64)
      refuse(paste0("is an ELF file for ", name_of(facts$elf_machines, machine, machine),
                    " (e_machine ", machine, "), not for x86-64"), TRUE)
    if (kind != facts$elf_shared)
      refuse(paste0("is not a shared library: its ELF type is ", kind, " (",
                    if (is.na(facts$elf_types[as.character(kind)])) "unknown"
                    else facts$elf_types[[as.character(kind)]], ")"))
    phoff <- uint(head, 0x20, 8); shoff <- uint(head, 0x28, 8)
    phentsize <- uint(head, 0x36, 2); phnum <- uint(head, 0x38, 2)
    shentsize <- uint(head, 0x3A, 2); shnum <- uint(head, 0x3C, 2)
    if (phnum == 0) refuse("is damaged: it has no program headers")
    if (phentsize != facts$elf_phentsize)
      refuse(paste0("is damaged: it has ", phnum, " program headers of ", phentsize,
                    " bytes (e_phentsize), not ", facts$elf_phentsize, "-byte ones"))
    table <- at(phoff, phentsize * phnum)
    if (is.null(table)) truncated("program header table", phoff + phentsize * phnum)
    for (k in seq_len(phnum) - 1) {
      entry <- k * phentsize
      type <- uint(table, entry, 4)
      offset <- uint(table, entry + 8, 8)
      filesz <- uint(table, entry + 0x20, 8)
      if (type != 0 && offset + filesz > size)  # 0: PT_NULL, an unused entry
        truncated(sprintf("segment %d (type %.0f)", k, type), offset + filesz)
    }
    if (shoff > 0 && shoff + shentsize * shnum > size)
      truncated("section header table", shoff + shentsize * shnum)
  } else if (is_pe && host == "PE") {
    if (length(head) < 64) truncated("DOS header", 64)
    pe <- uint(head, 0x3C, 4)
    coff <- at(pe, 26)  # signature, COFF header, optional header's magic
    if (is.null(coff)) truncated("PE header", pe + 26)
    if (!identical(coff[1:4], as.raw(c(0x50, 0x45, 0, 0))))
      refuse(paste0("is damaged: no PE signature at byte ", .kovra_int(pe)))
    machine <- uint(coff, 4, 2); sections <- uint(coff, 6, 2)
    optional <- uint(coff, 20, 2); characteristics <- uint(coff, 22, 2)
    if (uint(coff, 24, 2) == 0x10B)
      refuse("is a 32-bit Windows DLL (PE32): this process loads 64-bit (PE32+) libraries only",
             TRUE)
    if (machine != facts$pe_amd64)
      refuse(sprintf("is a Windows file for %s (machine 0x%x), not for x86-64",
                     name_of(facts$pe_machines, machine, sprintf("0x%x", machine)), machine),
             TRUE)
    if (bitwAnd(characteristics, facts$pe_dll) == 0)
      refuse(sprintf("is not a DLL: its COFF characteristics 0x%x lack IMAGE_FILE_DLL",
                     characteristics))
    table_at <- pe + 24 + optional
    table <- at(table_at, 40 * sections)
    if (is.null(table)) truncated("section table", table_at + 40 * sections)
    for (k in seq_len(sections) - 1) {
      raw_size <- uint(table, 40 * k + 16, 4)
      raw_at <- uint(table, 40 * k + 20, 4)
      name <- table[40 * k + 1:8]
      if (raw_size > 0 && raw_at + raw_size > size)
        truncated(paste("section", rawToChar(name[name != as.raw(0)])), raw_at + raw_size)
    }
  } else if (is_elf) {
    refuse("is an ELF file, not a Windows DLL", TRUE)
  } else if (is_pe) {
    refuse("is a Windows DLL (PE), not an ELF shared library", TRUE)
  } else if (length(magic) < 4 && host == "ELF" &&
             identical(magic, facts$elf_magic[seq_along(magic)])) {
    truncated("ELF header", facts$elf_header)
  } else {
    refuse("is not a shared library: it starts with neither the ELF magic (7f 45 4c 46) nor MZ")
  }
  invisible(path)
}

# The environment R started with, which is what the loader reads
# (Sys.setenv later changes nothing for it); Sys.getenv() where /proc does
# not tell.
.kovra_startup_environment <- function() {
  raw <- tryCatch(readBin("/proc/self/environ", "raw", 1e7), error = function(e) NULL,
                  warning = function(w) NULL)
  if (is.null(raw) || !length(raw)) return(Sys.getenv())
  ends <- which(raw == as.raw(0))
  starts <- c(1L, utils::head(ends, -1L) + 1L)
  entries <- mapply(function(a, b) if (b > a) rawToChar(raw[a:(b - 1L)]) else "", starts, ends)
  entries <- entries[grepl("=", entries, fixed = TRUE)]
  stats::setNames(sub("^[^=]*=", "", entries), sub("=.*$", "", entries))
}

# The files the ld.so cache lists for a bare name, in its order: the x86-64
# libc6 entries of its current format (glibc-ld.so.cache1.1).
.kovra_ld_cache_paths <- function(name, cache = "/etc/ld.so.cache") {
  size <- file.size(cache)
  if (is.na(size) || size < 48) return(character(0))
  data <- readBin(cache, "raw", size)
  if (!identical(data[1:20], charToRaw("glibc-ld.so.cache1.1"))) return(character(0))
  uint <- function(from, width)
    sum(as.double(as.integer(data[from + seq_len(width)])) * 256^(0:(width - 1)))
  string <- function(at) {
    if (at >= size) return("")
    end <- match(as.raw(0), data[(at + 1):size])
    if (is.na(end)) "" else rawToChar(data[at + seq_len(end - 1)])
  }
  found <- character(0)
  for (k in seq_len(uint(20, 4)) - 1) {
    entry <- 48 + 24 * k
    if (entry + 24 > size) break
    if (uint(entry, 4) == 0x0303 && uint(entry + 16, 8) == 0 &&  # libc6, x86-64, no hwcap
        string(uint(entry + 4, 4)) == name)
      found <- c(found, string(uint(entry + 8, 4)))
  }
  found
}

# A bare name (no directory part) that is no file here is found as the
# loader finds it: the directories of $LD_LIBRARY_PATH, the ld.so cache, the
# default directories. The search passes over a file for another machine but
# maps a damaged one, so each file it would reach is checked in that order,
# up to the first sound one, which is returned; an error for a damaged one
# first, or where only foreign files are found.
.kovra_find_bare_name <- function(name) {
  value <- .kovra_startup_environment()["LD_LIBRARY_PATH"]
  dirs <- if (is.na(value) || !nzchar(value)) character(0) else {
    d <- strsplit(value, "[:;]")[[1L]]
    ifelse(nzchar(d), d, ".")
  }
  candidates <- c(file.path(dirs, name), .kovra_ld_cache_paths(name),
                  file.path(c("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64",
                              "/usr/lib64", "/lib", "/usr/lib"), name))
  foreign <- character(0)
  for (candidate in candidates) {
    if (!file.exists(candidate) || dir.exists(candidate)) next
    problem <- tryCatch({
      .kovra_check_library_file(candidate)
      NULL
    }, kovra_library_file_error = function(e) {
      if (!e$foreign) stop(e)
      paste0(candidate, ", which ", e$problem)
    })
    if (is.null(problem)) return(candidate)
    foreign <- c(foreign, problem)
  }
  if (length(foreign))
    stop("kovra_load: '", name, "' is found by the loader's search only as ",
         paste(foreign, collapse = "; "), call. = FALSE)
  stop("kovra_load: no module file at '", name, "', nor in the loader's search path",
       call. = FALSE)
}


# The module at path (a file path, or a bare name that is no file in the
# working directory, found as the loader finds it) as a kovra_module: its
# path and its two routines behind the package's checks. A damaged,
# truncated or foreign file, and a library that lacks either routine, is
# refused (and unloaded again, unless R had it loaded already).
kovra_load <- function(path = Sys.getenv("KOVRA_MODULE")) {
  if (identical(path, ""))
    stop("kovra_load: no module given: give its path or set KOVRA_MODULE", call. = FALSE)
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path))
    stop("kovra_load: path must be one file name (a character string)", call. = FALSE)
  if (file.exists(path)) {
    full <- normalizePath(path)
    .kovra_check_library_file(full)
  } else if (basename(path) == path && Sys.info()[["sysname"]] == "Linux") {
    full <- .kovra_find_bare_name(path)  # checked there
  } else {
    stop("kovra_load: no module file at '", path, "'", call. = FALSE)
  }
  loaded_before <- full %in% vapply(getLoadedDLLs(), function(d) d[["path"]], "")
  dll <- dyn.load(full)
  symbols <- list()
  for (routine in c("teststat_", "generx_")) {
    symbols[[routine]] <- tryCatch(getNativeSymbolInfo(routine, dll), error = function(e) NULL)
    if (is.null(symbols[[routine]])) {
      if (!loaded_before) dyn.unload(full)
      stop("kovra_load: '", path, "' has no routine ", routine, ": it is not a KOVRA module",
           call. = FALSE)
    }
  }
  teststat_symbol <- symbols[["teststat_"]]
  generx_symbol <- symbols[["generx_"]]
  structure(class = "kovra_module", list(
    path = path,
    teststat = function(x, e) {
      a <- .kovra_teststat_args(x, e)
      .C(teststat_symbol, x = a$x, n = a$n, p = a$p, e = a$e, stat = double(1L),
         NAOK = TRUE)$stat
    },
    generx = function(z, w, base) {
      a <- .kovra_generx_args(z, w, base)
      .C(generx_symbol, z = a$z, w = a$w, base = a$base, m = a$m, q = a$q,
         out = double(a$m), NAOK = TRUE)$out
    }))
}

print.kovra_module <- function(x, ...) {
  cat("KOVRA module ", x$path, ": $teststat(x, e), $generx(z, w, base)\n", sep = "")
  invisible(x)
}
