// configuration.cpp - product.xml and core.xml in the working directory.
// Main thread, during start-up.
#include "dvrcore.h"

#include <tinyxml.h>

void dvrcore::ReadConfiguration() {
    TiXmlDocument document;
    if (document.LoadFile("product.xml")) {
        if (TiXmlElement *root = document.RootElement()) {
            if (TiXmlElement *product = TiXmlHandle(root).FirstChild("Product").ToElement()) {
                if (const char *family = product->Attribute("Family")) productFamily = family;
                if (const char *version = product->Attribute("Version")) productVersion = version;
            }
        }
    }
    if (document.LoadFile("core.xml")) {
        if (TiXmlElement *root = document.RootElement()) {
            if (TiXmlElement *memory = TiXmlHandle(root).FirstChild("Memory").ToElement()) {
                int throttling = 0;
                if (memory->QueryIntAttribute("Throttling", &throttling) == TIXML_SUCCESS)
                    throttlingEnabled = throttling != 0;
            }
        }
    }
}

void dvrcore::WriteCoreDocument() {
    TiXmlElement product("Product");
    product.SetAttribute("Family", productFamily.c_str());
    product.SetAttribute("Version", productVersion.c_str());

    TiXmlElement *memory = new TiXmlElement("Memory");
    memory->SetAttribute("ID", static_cast<int>(static_cast<int32_t>(DVR_SOURCE_CORE)));
    memory->SetAttribute("Throttling", throttlingEnabled ? 1 : 0);

    TiXmlElement *root = new TiXmlElement("Oxlet");
    root->SetAttribute("Delta", 0);
    root->LinkEndChild(memory);

    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    document.LinkEndChild(root);
    document.SaveFile("core.xml");

    root->InsertEndChild(product);
    SendDocument(document, DVR_CLASS_CONFIG);
}
