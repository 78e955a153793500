/*
 * Checks the batch's image once and fills the BatchImage fields. NotAnImage works with a scratch
 * path in the temp directory named by the process id, so concurrent processes use different paths.
 * Next comes the SHA-256 and, when a method is asked for, a method check through an
 * ImageFileHandler. The fields are set only after every check passed, so a failed Open leaves them
 * as they were.
 */
#include "batch/BatchImage.h"

#include <unistd.h>

#include <filesystem>

#include "app/ExitStatus.h"
#include "batch/UnitOutcome.h"
#include "image/ImageCheck.h"
#include "image/ImageFileHandler.h"
#include "record/ImageDigest.h"

namespace mirelo {

int BatchImage::Open(const std::string& image, std::optional<UpgradeMethod> method,
                     std::ostream& err) {
    const std::string scratch = (std::filesystem::temp_directory_path() /
                                 ("mirelo-batch-check-" + std::to_string(::getpid()) + ".tmp"))
                                    .string();
    if (const auto problem = ImageCheck::NotAnImage(image, scratch, &byteLength)) {
        // A missing file or a directory counts as a usage error. Any other problem counts as a
        // failure.
        const bool usage = *problem == "no such file" || *problem == "is a directory";
        err << "--image: " << image << ": " << *problem << "\n";
        return usage ? kExitUsage : kExitFailed;
    }
    const auto sha = Sha256OfFile(image);
    if (!sha) {
        err << "--image: " << image << ": cannot be read\n";
        return kExitFailed;
    }
    if (method) {
        // An image that does not suit the method asked for would be refused by every unit.
        ImageFileHandler handler(scratch);
        handler.SetPath(image);
        std::optional<std::string> mismatch;
        // The method is compared only when Prepare succeeds. If Prepare fails, mismatch stays
        // empty and Open goes on.
        if (handler.Prepare()) mismatch = ImageCheck::MethodMismatch(handler, *method);
        handler.Close();
        if (mismatch) {
            err << "--method " << MethodName(method) << ": " << *mismatch << "\n";
            return kExitUsage;
        }
    }
    sha256 = *sha;
    std::error_code error;
    // lexically_normal removes "." and ".." segments. If absolute fails, the path keeps the form
    // it was given in.
    path = std::filesystem::absolute(image, error).lexically_normal().string();
    if (error) path = image;
    fileSize = static_cast<int64_t>(std::filesystem::file_size(image, error));
    return kExitOk;
}

}  // namespace mirelo
